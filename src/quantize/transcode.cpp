// The scalar kernels, the choice of a level's table and the transcoders.
#include "quantize/transcode.h"

#include <bit>
#include <cstring>

#include "quantize/kernel_table.h"
#include "quantize/kquant_blocks.h"
#include "quantize/kquant_format.h"
#include "quantize/quant_blocks.h"

namespace kelvamoor {

// Finds a conversion function by level, element type and stored type, then runs it over the
// caller's buffers. The transcode, decode and encode calls at the end go through level_kernels and
// then one of the two LevelKernels lookups, so they differ only in which table entry they pick.
// The tables are constants and no state is kept between calls.
static_assert(std::endian::native == std::endian::little,
              "F32 tensors are written as the values' bytes in memory order");

void copy_values(const uint8_t* src, size_t n, uint8_t* out) {
    // An empty input may come with a null pointer, which memcpy need not accept even for zero
    // bytes.
    if (n != 0) std::memcpy(out, src, n * sizeof(float));
}

namespace {

// The reference encoders of quant_blocks.h, by stored type.
template <GgmlType T>
void encode_floats(const float* x, size_t n, uint8_t* out) {
    using enum GgmlType;
    if constexpr (T == F32) {
        copy_values(reinterpret_cast<const uint8_t*>(x), n, out);
    } else if constexpr (T == F16) {
        encode_values_f16(x, n, out);
    } else if constexpr (T == BF16) {
        encode_values_bf16(x, n, out);
    } else if constexpr (T == Q4_0) {
        // Block encoders take a count of whole blocks, so the division drops a remainder: at 32
        // values to a block, n = 70 encodes 64 and leaves 6 unread.
        quantize_blocks_q4_0(x, n / kBlockValues, out);
    } else if constexpr (T == Q4_1) {
        quantize_blocks_q4_1(x, n / kBlockValues, out);
    } else if constexpr (T == Q5_0) {
        quantize_blocks_q5_0(x, n / kBlockValues, out);
    } else if constexpr (T == Q5_1) {
        quantize_blocks_q5_1(x, n / kBlockValues, out);
    } else if constexpr (is_superblock_type(T)) {
        quantize_superblocks(T, x, n / kSuperBlockValues, out);
    } else {
        // A stored type added without a branch of its own stops the build here instead of being
        // written as Q8_0.
        static_assert(T == Q8_0);
        quantize_blocks_q8_0(x, n / kBlockValues, out);
    }
}

// The scalar level: the element decoder, then the reference encoder.
struct ScalarLevel {
    template <DType D, GgmlType T>
    static constexpr Kernel transcoder() {
        return via_floats<D, T, encode_floats<T>>;
    }
    template <GgmlType T>
    static constexpr FloatEncoder encoder() {
        return encode_floats<T>;
    }
};

// For values outside the enumerations, which never reach here: no bytes,
// as encoded_size gives for them.
void encode_nothing(const float*, size_t, uint8_t*) {}
void write_nothing(const uint8_t*, size_t, uint8_t*) {}

}  // namespace

// constinit has the table filled at compile time, so code that runs during static initialization
// cannot find it empty.
constinit const LevelKernels kScalarKernels = make_level_kernels<ScalarLevel>();

FloatEncoder LevelKernels::encoder(GgmlType to) const {
    const size_t t = ggml_type_index(to);
    return t < kGgmlTypes.size() ? encoders[t] : encode_nothing;
}

Kernel LevelKernels::transcoder(DType from, GgmlType to) const {
    // The element type's numeric value is the row itself, so the enumerators must match the
    // table's row order; the stored type is mapped to its column first.
    const auto d = static_cast<size_t>(from);
    const size_t t = ggml_type_index(to);
    return d < transcoders.size() && t < kGgmlTypes.size() ? transcoders[d][t] : write_nothing;
}

const LevelKernels& level_kernels(SimdLevel level) {
    // Tested before the switch, because running a table's instructions on a processor without them
    // would trap.
    if (!simd_level_available(level)) return kScalarKernels;
    switch (level) {
#if defined(__x86_64__)
        case SimdLevel::Avx2: return kAvx2Kernels;
        case SimdLevel::Avx512: return kAvx512Kernels;
#elif defined(__aarch64__)
        case SimdLevel::Neon: return kNeonKernels;
#endif
        default: return kScalarKernels;
    }
}

void transcode_at(SimdLevel level, DType from, GgmlType to, const uint8_t* src, size_t n, uint8_t* out) {
    level_kernels(level).transcoder(from, to)(src, n, out);
}

// Decoding is transcoding to F32, whose bytes are the single-precision values.
void decode_elements_at(SimdLevel level, DType t, const uint8_t* src, std::span<float> dst) {
    // The element count comes from dst, so src must hold at least that many elements.
    level_kernels(level).transcoder(t, GgmlType::F32)(src, dst.size(), reinterpret_cast<uint8_t*>(dst.data()));
}

void encode_into_at(SimdLevel level, GgmlType t, std::span<const float> values, uint8_t* out) {
    level_kernels(level).encoder(t)(values.data(), values.size(), out);
}

}  // namespace kelvamoor
