// The read stage: everything a conversion needs to know about the model,
// read once, before anything is planned or written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch_handlers/arch_handler.h"
#include "common/run_error.h"
#include "hf_config/hf_config.h"
#include "model/model_folder.h"
#include "model/shard_list.h"
#include "safetensors/safetensors.h"
#include "vocab/vocab.h"

namespace kelvamoor {

struct Model {
    std::string folder;  // the folder's path, as the user named it
    HfConfig config;
    ArchInfo arch;
    uint64_t layer_count = 0;
    // The shards in list order, each header read, up to the first shard
    // that could not be read once the embedding was found: that one is the
    // last entry, its error in place of the shard. It fails the conversion
    // at its place in the plan, after the metadata and the tokenizer's
    // messages. (Before the embedding is found, such a shard fails the
    // reading itself.)
    std::vector<Result<ModelShard>> shards;
    // Rows of the token-embedding matrix: the first dimension of the first
    // tensor, in shard order, whose name ends like an embedding's.
    std::optional<uint64_t> embedding_rows;
    TokenizerFiles tokenizer;
};

// Hears what the read stage finds worth telling while it reads, before a
// later step can fail.
class ReadListener {
public:
    virtual ~ReadListener() = default;
    // The family the configuration names; an unknown or risky one deserves
    // a warning.
    virtual void family_detected(const ArchInfo& arch) = 0;
};

// In order, each fault reported before the next step reads anything:
// config.json, the family (told to the listener here), the layer count,
// the shard list, the shard headers until the embedding is found, then the
// remaining headers and the tokenizer files.
Result<Model> read_model(const ModelFolder& folder, ReadListener& listener);

// A shard's header.
Result<SafetensorsHeader> read_shard_header(const ModelFolder& folder, const ShardLocation& shard);

// config.json of the folder.
Result<HfConfig> load_config(const ModelFolder& folder);
// The tokenizer files of the folder; an unreadable one is absent.
TokenizerFiles read_tokenizer_files(const ModelFolder& folder);

}  // namespace kelvamoor
