// The kernels for NEON, part of the AArch64 base architecture.
#if defined(__aarch64__)

#include "simd/neon.h"

#define KELVAMOOR_VECTOR_TARGET
#include "quantize/vector_kernels.h"

namespace kelvamoor {

constinit const LevelKernels kNeonKernels = make_level_kernels<VectorLevel<neon::Neon, neon::NeonLanes>>();

}  // namespace kelvamoor

#endif  // __aarch64__
