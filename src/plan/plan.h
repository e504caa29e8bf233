// The plan stage: every metadata record and every tensor's name, shape,
// stored type and place in the file, decided from the model's description
// before a byte of tensor data is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/run_error.h"
#include "common/types.h"
#include "gguf_writer/gguf_writer.h"
#include "model/model.h"
#include "safetensors/element_decode.h"
#include "tensor_name_map/tensor_name_map.h"

namespace kelvamoor {

struct MetadataPlan {
    // "general.architecture", the hyperparameters, the family's records and
    // the tokenizer's, in file order.
    GgufWriter writer;
    // What the tokenizer import had to tell, for the caller to report.
    std::vector<VocabNote> tokenizer_notes;
};

// Fails only with the configuration faults of the hyperparameters. Takes
// the tokenizer's texts (the model's, moved in), which go once they are
// records.
Result<MetadataPlan> plan_metadata(const Model& model, TokenizerFiles tokenizer, QuantType quant);

struct PlannedTensor {
    TensorEntry entry;  // as read while planning; the stream checks the shard still has it
    MappedName gguf_name;  // the translation, and whether the name was known
    std::vector<uint64_t> shape;  // after the handler's fix
    std::optional<DType> dtype;   // nothing: unknown, the stream stops there
    GgmlType type = GgmlType::F16;
    uint64_t n_values = 0;
    uint64_t nbytes = 0;  // encoded length
};

struct PlannedShard {
    ShardFile file;
    std::vector<PlannedTensor> tensors;  // the shard's listing order
};

struct TensorPlan {
    std::vector<PlannedShard> shards;  // ascending path order; shards without tensors left out
    uint64_t total = 0;
};

// Plans every tensor in file order and registers each with the writer.
// Fails with the error of a shard that could not be read.
Result<TensorPlan> plan_tensors(const Model& model, QuantType quant, GgufWriter& writer);

}  // namespace kelvamoor
