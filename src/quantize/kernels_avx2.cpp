// The kernels for AVX2, compiled for any x86-64 processor and chosen at run
// time.
#if defined(__x86_64__)

#include "simd/x86.h"

#define KELVAMOOR_VECTOR_TARGET KELVAMOOR_AVX2
#include "quantize/vector_kernels.h"

namespace kelvamoor {

constinit const LevelKernels kAvx2Kernels = make_level_kernels<VectorLevel<x86::Avx2, x86::Avx2Lanes>>();

}  // namespace kelvamoor

#endif  // __x86_64__
