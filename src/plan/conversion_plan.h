// A conversion planned: everything the output file will hold and where
// each tensor's bytes come from, decided before a byte of tensor data is
// read. A plan is a value: the header is written from it, the tensors are
// streamed by it, and tests compare it whole.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/run_error.h"
#include "common/types.h"
#include "gguf_writer/gguf_writer.h"
#include "model/shard_list.h"
#include "tensor_name_map/tensor_name_map.h"
#include "vocab/vocab.h"

namespace kelvamoor {

struct PlanSettings {
    QuantType quant = QuantType::F16;
    // KELVAMOOR_KQUANTS: the k-quant names write super-block recipes.
    bool kquants = false;
};

// Where a tensor's values come from.
struct TensorSource {
    size_t shard = 0;                   // in ConversionPlan::shards
    TensorEntry entry;                  // as the shard's header has it
    std::optional<DType> type;          // nothing: an element type the converter cannot read
    uint64_t values = 0;                // elements: the entry's bytes over the element size
};

struct PlannedTensor {
    TensorSource source;
    MappedName name;                     // the GGUF name, whether it was translated, its role and layer
    std::vector<uint64_t> shape;         // as stored: after the family's fix
    GgmlType stored_type = GgmlType::F16;
    // Rows (runs of the last dimension's length) in stored order: row i is
    // the source's row row_order[i]. Empty: the source's own order.
    std::vector<uint64_t> row_order;
    TensorSpan span;                     // its place in the file
    // The run stops at this tensor, with this error, once the ones before
    // it are written (an element type the converter cannot read).
    std::optional<RunError> stop;
};

// What the run tells before the tensors, in order. A failure (a shard that
// could not be read) ends the run at its place.
using PlanNote = std::variant<VocabNote, RunError>;

struct ConversionPlan {
    // The metadata records and the tensor records with their places: what
    // the header holds, and the file's size.
    GgufLayout file;
    // The shards that hold tensors, in path order, with their headers.
    std::vector<ModelShard> shards;
    // Every tensor in file order (shard by shard); the i-th is the file's
    // i-th tensor record.
    std::vector<PlannedTensor> tensors;
    std::vector<PlanNote> notes;
};

}  // namespace kelvamoor
