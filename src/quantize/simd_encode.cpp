/*
 * Routes each encoding request first to the kernel table of an instruction-set level, then to that
 * table's entry for the output type. Checkpoint bytes go straight through a fused table when the
 * level has one for their element type; otherwise they are decoded slice by slice into a stack
 * buffer and encoded from there. F32 output uses no kernel and is copied as bytes.
 */
#include "quantize/simd_encode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "quantize/encode.h"
#include "quantize/quant_blocks.h"
#include "safetensors/decode_simd_kernels.h"

namespace kelvamoor {

static_assert(std::endian::native == std::endian::little,
              "F32 tensors are written as the values' bytes in memory order");

// The entries follow the member order of KernelTable. All seven share one signature, so a swapped
// pair would still compile.
constexpr EncodeKernels kEncodeScalar = {
    encode_values_f16,    encode_values_bf16,   quantize_blocks_q4_0, quantize_blocks_q4_1,
    quantize_blocks_q5_0, quantize_blocks_q5_1, quantize_blocks_q8_0,
};

namespace {

constexpr LevelKernels kLevelScalar = {kEncodeScalar, nullptr, nullptr, nullptr};

// Elements decoded at a time on the buffered path: a multiple of 32 whose
// buffer stays in the first-level cache.
constexpr size_t kSliceValues = 1024;

template <typename In>
void run_kernel(const KernelTable<In>& k, GgmlType t, const In* x, size_t n, uint8_t* out) {
    // Block types need n to be a multiple of 32: 70 values would give 2 blocks and leave the last
    // 6 unencoded.
    const size_t n_blocks = n / kBlockValues;
    switch (t) {
        case GgmlType::F16: k.f16(x, n, out); return;
        case GgmlType::BF16: k.bf16(x, n, out); return;
        case GgmlType::Q4_0: k.q4_0(x, n_blocks, out); return;
        case GgmlType::Q4_1: k.q4_1(x, n_blocks, out); return;
        case GgmlType::Q5_0: k.q5_0(x, n_blocks, out); return;
        case GgmlType::Q5_1: k.q5_1(x, n_blocks, out); return;
        case GgmlType::Q8_0: k.q8_0(x, n_blocks, out); return;
        case GgmlType::F32: return;  // handled by the callers
    }
}

}  // namespace

const LevelKernels& level_kernels(SimdLevel level) {
    if (!simd_level_available(level)) return kLevelScalar;
    switch (level) {
#if defined(__x86_64__)
        case SimdLevel::Avx2: return kLevelAvx2;
        case SimdLevel::Avx512: return kLevelAvx512;
#elif defined(__aarch64__)
        case SimdLevel::Neon: return kLevelNeon;
#endif
        default: return kLevelScalar;
    }
}

void encode_into_at(SimdLevel level, GgmlType t, std::span<const float> values, uint8_t* out) {
    if (t == GgmlType::F32) {
        // An empty span may hold a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(float));
        return;
    }
    run_kernel(encode_kernels(level), t, values.data(), values.size(), out);
}

void transcode_at(SimdLevel level, DType from, GgmlType to, const uint8_t* src, size_t n, uint8_t* out) {
    if (n == 0) return;
    if (from == DType::F32 && to == GgmlType::F32) {
        std::memcpy(out, src, n * sizeof(float));
        return;
    }
    const LevelKernels& k = level_kernels(level);
    // Any other element type takes the buffered path at every level.
    const TranscodeKernels* fused = from == DType::F32    ? k.from_f32
                                    : from == DType::BF16 ? k.from_bf16
                                    : from == DType::F16  ? k.from_f16
                                                          : nullptr;
    // F32 output is kept out because run_kernel would return without writing anything.
    if (fused != nullptr && to != GgmlType::F32) {
        run_kernel(*fused, to, src, n, out);
        return;
    }
    alignas(64) float buf[kSliceValues];
    const size_t esz = dtype_size(from);
    // Every slice but the last holds 1024 values, so each starts on a block boundary and its
    // output offset is exact. For Q4_0, done = 1024 is 32 blocks of 18 bytes, offset 576.
    for (size_t done = 0; done < n; done += kSliceValues) {
        const std::span<float> slice(buf, std::min(kSliceValues, n - done));
        decode_elements_at(level, from, src + done * esz, slice);
        encode_into_at(level, to, slice, out + encoded_size(to, done));
    }
}

void transcode(DType from, GgmlType to, const uint8_t* src, size_t n, uint8_t* out) {
    transcode_at(simd_level(), from, to, src, n, out);
}

}  // namespace kelvamoor
