// Which shards make up a model, its embedding row count, and its tensors
// grouped by shard. Stateless: every call locates and opens the shards anew,
// one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/run_error.h"
#include "safetensors/safetensors.h"

namespace kelvamoor {

struct TensorGroup {
    std::string shard_path;
    // Header entries in the shard's listing order (names() order). The
    // conversion plans from these before any tensor data is read.
    std::vector<TensorEntry> tensors;
};

struct TensorGroups {
    std::vector<TensorGroup> groups;  // ascending path order
    uint64_t total = 0;
};

class TensorSource {
public:
    static Result<std::vector<std::string>> shard_paths(const std::string& model_dir);
    static Result<std::optional<uint64_t>> embedding_rows(const std::string& model_dir);
    static Result<TensorGroups> tensor_groups(const std::string& model_dir);
};

}  // namespace kelvamoor
