#include "arch_handlers/hyperparams.h"
// Placeholder until the hyperparameter records land.
namespace kelvamoor {
Status emit_hyperparameters(GgufWriter&, const HfConfig&, const ArchInfo&, uint64_t, std::optional<uint64_t>, std::string_view, QuantType) { return fail("not implemented"); }
std::string model_name_from_path(std::string_view) { return "model"; }
}  // namespace kelvamoor
