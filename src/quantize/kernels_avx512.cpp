// The kernels for AVX-512 (F, BW and VL), compiled for any x86-64 processor
// and chosen at run time.
#if defined(__x86_64__)

#include "simd/x86.h"

#define KELVAMOOR_VECTOR_TARGET KELVAMOOR_AVX512
#include "quantize/vector_kernels.h"

namespace kelvamoor {

constinit const LevelKernels kAvx512Kernels = make_level_kernels<VectorLevel<x86::Avx512, x86::Avx512Lanes>>();

}  // namespace kelvamoor

#endif  // __x86_64__
