#include "tensor_source/tensor_source.h"
// Placeholder until the shard locator lands.
namespace kelvamoor {
Result<std::vector<std::string>> TensorSource::shard_paths(const std::string&) { return fail("not implemented"); }
Result<std::optional<uint64_t>> TensorSource::embedding_rows(const std::string&) { return fail("not implemented"); }
Result<TensorGroups> TensorSource::tensor_groups(const std::string&) { return fail("not implemented"); }
}  // namespace kelvamoor
