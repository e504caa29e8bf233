// Which weight files make up a model, in the order they are read, and a
// weight file read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "model/model_folder.h"
#include "safetensors/safetensors.h"

namespace kelvamoor {

struct ShardLocation {
    std::string name;  // within the folder
    std::string path;  // the folder's path joined with the name
};

// A weight file and its header, read.
struct ModelShard {
    ShardLocation location;
    SafetensorsHeader header;
};

// The first rule that applies: the names in "model.safetensors.index.json"
// (each once, in byte order), "model.safetensors" alone, or every entry of
// the folder whose extension is exactly "safetensors", in path order.
Result<std::vector<ShardLocation>> list_shards(const ModelFolder& folder);

// Path order: component by component, each compared byte-wise.
bool path_less(std::string_view a, std::string_view b);

}  // namespace kelvamoor
