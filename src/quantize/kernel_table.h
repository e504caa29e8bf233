// How the kernel table of a level is filled, and the tables themselves.
// Only for the files that fill them and for transcode.cpp, which picks one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/types.h"
#include "quantize/transcode.h"
#include "quantize/element_decode.h"

namespace kelvamoor {

extern const LevelKernels kScalarKernels;
#if defined(__x86_64__)
extern const LevelKernels kAvx2Kernels;
extern const LevelKernels kAvx512Kernels;
#elif defined(__aarch64__)
extern const LevelKernels kNeonKernels;
#endif

// Elements decoded at a time on the way through single precision: a
// multiple of 32 whose buffer stays in the first-level cache.
inline constexpr size_t kSliceValues = 1024;

// Elements of type D decoded a slice at a time by the scalar decoder, then
// encoded from single precision. To F32 they are decoded straight into out
// when it can hold floats (decode_elements_at's buffer always can).
template <DType D, GgmlType T, FloatEncoder encode>
void via_floats(const uint8_t* src, size_t n, uint8_t* out) {
    if constexpr (T == GgmlType::F32) {
        if (reinterpret_cast<uintptr_t>(out) % alignof(float) == 0) {
            decode_elements(D, src, std::span<float>(reinterpret_cast<float*>(out), n));
            return;
        }
    }
    alignas(64) float buf[kSliceValues];
    for (size_t done = 0; done < n; done += kSliceValues) {
        const size_t m = std::min(kSliceValues, n - done);
        decode_elements(D, src + done * dtype_size(D), std::span<float>(buf, m));
        encode(buf, m, out + encoded_size(T, done));
    }
}

// The bytes as they are.
void copy_values(const uint8_t* src, size_t n, uint8_t* out);

// The level's transcoder from D to T; from F32 to F32 it is copy_values at
// every level.
template <class Level, DType D, GgmlType T>
constexpr Kernel level_transcoder() {
    if constexpr (D == DType::F32 && T == GgmlType::F32) {
        return copy_values;
    } else {
        return Level::template transcoder<D, T>();
    }
}

template <class Level, size_t d, size_t... t>
constexpr void fill_transcoders(LevelKernels& table, std::index_sequence<t...>) {
    ((table.transcoders[d][t] = level_transcoder<Level, kAllDTypes[d].type, kGgmlTypes[t].type>()), ...);
}

template <class Level, size_t... d, size_t... t>
constexpr void fill_table(LevelKernels& table, std::index_sequence<d...>, std::index_sequence<t...> types) {
    ((table.encoders[t] = Level::template encoder<kGgmlTypes[t].type>()), ...);
    (fill_transcoders<Level, d>(table, types), ...);
}

// The table whose kernels are Level::encoder<T>() and level_transcoder<Level, D, T>().
template <class Level>
constexpr LevelKernels make_level_kernels() {
    LevelKernels table{};
    fill_table<Level>(table, std::make_index_sequence<kAllDTypes.size()>{},
                      std::make_index_sequence<kGgmlTypes.size()>{});
    return table;
}

}  // namespace kelvamoor
