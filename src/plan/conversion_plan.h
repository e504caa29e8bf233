// A conversion planned: everything the output file will hold and where
// each tensor's bytes come from, decided before a byte of tensor data is
// read. A plan is a value: the header is written from it, the tensors are
// streamed by it, and tests compare it whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
    // Files of the llama family: the rows of the query and key projections
    // (and of their biases) stored in the order of a rotary embedding that
    // turns adjacent pairs, not the two halves of each head.
    bool llama_rope_pairs = false;
    // KELVAMOOR_PROFILE: the file as defined, or as inference engines read it.
    Profile profile = Profile::Exact;
};

// A checkpoint tensor and the shard it lies in (in ConversionPlan::shards),
// as planning looks at them.
struct ShardTensor {
    size_t shard = 0;
    const TensorEntry* entry = nullptr;
};

// The scale a weight stored in 8-bit floats is multiplied by once decoded.
// The weight is seen as a matrix of `rows` rows of `cols` values, and the
// scale as one value per block of `block_rows` rows and `block_cols`
// columns (the last blocks of a row or column may be partial):
// value[r][c] = w[r][c] · scale[r / block_rows][c / block_cols]. One scale
// per row has blocks of one row and every column; one for the whole
// tensor, a single block.
struct ScaleSource {
    size_t shard = 0;                   // in ConversionPlan::shards
    TensorEntry entry;
    DType type = DType::F32;
    uint64_t rows = 0, cols = 0;
    uint64_t block_rows = 1, block_cols = 1;

    // Scale values in a row of blocks.
    uint64_t blocks_per_row() const { return block_cols == 0 ? 0 : (cols + block_cols - 1) / block_cols; }
    friend bool operator==(const ScaleSource&, const ScaleSource&) = default;
};

// One checkpoint tensor whose values a planned tensor holds.
struct TensorSource {
    size_t shard = 0;                   // in ConversionPlan::shards
    TensorEntry entry;                  // as the shard's header has it
    std::optional<DType> type;          // nothing: an element type the converter cannot read
    uint64_t values = 0;                // elements: the entry's bytes over the element size
    std::optional<ScaleSource> scale = {};  // what its decoded values are multiplied by
};

// What is done to every value once decoded (and scaled), before encoding.
enum class ValueTransform {
    None,
    PlusOne,  // 1 + w: a norm weight for a reader that scales by 1 + w
};

// A tensor's rows in another order than its source's, applied while the
// tensor is read: within each head of `head_rows` consecutive rows (an even
// number), the first and the second half of the head's rows alternate.
// Stored row h·D + 2i + j is the source's row h·D + j·D/2 + i (D the head's
// rows, i below D/2, j 0 or 1).
struct HeadRowInterleave {
    uint64_t row_values = 0;  // values per row: all but the first dimension
    uint64_t head_rows = 0;

    uint64_t source_row(uint64_t row) const {
        const uint64_t in_head = row % head_rows;
        return row - in_head + (in_head % 2) * (head_rows / 2) + in_head / 2;
    }
    friend bool operator==(const HeadRowInterleave&, const HeadRowInterleave&) = default;
};

struct PlannedTensor {
    // The checkpoint tensors whose values follow one another in it, in this
    // order: one for most tensors, a layer's experts for a stacked one; none
    // for a tensor the plan computed.
    std::vector<TensorSource> parts;
    // The values of a tensor the plan computed (it has no parts).
    std::vector<float> computed;
    MappedName name;                     // the GGUF name, whether it was translated, its role and layer
    std::vector<uint64_t> shape;         // as stored: after the family's fix
    GgmlType stored_type = GgmlType::F16;
    // Nothing: the rows in the source's own order. Only for a tensor of one part.
    std::optional<HeadRowInterleave> row_order;
    ValueTransform transform = ValueTransform::None;
    TensorSpan span;                     // its place in the file
    // The run stops at this tensor, with this error, once the ones before
    // it are written (an element type the converter cannot read).
    std::optional<RunError> stop;

    // The single part of a tensor read from one checkpoint tensor.
    const TensorSource& source() const { return parts.front(); }
    // Values in the file: the parts' one after the other, or the computed ones.
    uint64_t values() const {
        uint64_t n = computed.size();
        for (const TensorSource& p : parts) n += p.values;
        return n;
    }
};

// One checkpoint tensor read for the file: a part of a planned tensor, or
// the scale of one (read whole, before the part it scales).
struct PlannedRead {
    size_t tensor = 0;  // in ConversionPlan::tensors
    size_t part = 0;    // in its parts
    bool scale = false;
    friend bool operator==(const PlannedRead&, const PlannedRead&) = default;
};

// A tensor whose rows were to be reordered but whose shape does not split
// into heads of an even number of rows: it is stored in its own order.
struct RowsNotReordered {
    std::string tensor;                  // the checkpoint's name
    std::vector<uint64_t> shape;         // the checkpoint's shape
    std::optional<uint64_t> heads = {};  // nothing: the file gives no head count
};

// What the engine profile tells about the file it plans.
struct EngineNote {
    enum class Kind {
        // `subject`: the configuration's class name; its family is not one
        // the profile knows, and the file is planned as without it.
        UnknownFamily,
        // `subject`: a checkpoint tensor that has no name in the family's
        // layout, left out of the file.
        TensorLeftOut,
        // `subject`: the configuration's class name; `detail`: how many
        // tensors of the checkpoint's image side (its vision tower and
        // projector) were left out of the file, which holds the language
        // model alone.
        ImageSideLeftOut,
        // `subject`: the rotary scaling type "dynamic", which the engines
        // cannot be told: the file has no scaling records. `detail`: the
        // context the model was trained for, beyond which it runs
        // unscaled; empty when the configuration gives none.
        RopeScalingDynamic,
        // `subject`: a rotary scaling type the profile does not know (as
        // the configuration spells it; empty when it names none): no
        // scaling records.
        RopeScalingUnknown,
        // `subject`: a known rotary scaling type; `detail`: its value that
        // is missing or cannot be used: no scaling records.
        RopeScalingUnusable,
        // `subject`: a scale tensor ("X.weight_scale_inv", "X.weight_scale")
        // whose weight in 8-bit floats is not there: left out.
        ScaleWithoutWeight,
        // `subject`: a mixture-of-experts architecture whose engines
        // renormalise the routing weights of the chosen experts, or never
        // do, whatever the model says; `detail`: the model's
        // "norm_topk_prob" ("true" or "false"), which differs.
        RoutingDiffers,
    };
    Kind kind;
    std::string subject;
    // What else the text names: the family's architecture for the first
    // two kinds; as said above for the others.
    std::string detail = {};
    friend bool operator==(const EngineNote&, const EngineNote&) = default;
};

// What the run tells before the tensors, in order. A failure (a shard that
// could not be read) ends the run at its place.
using PlanNote = std::variant<VocabNote, RowsNotReordered, EngineNote, RunError>;

struct ConversionPlan {
    // The metadata records and the tensor records with their places: what
    // the header holds, and the file's size.
    GgufLayout file;
    // The shards that hold tensors, in path order, with their headers.
    std::vector<ModelShard> shards;
    // Every tensor in file order; the i-th is the file's i-th tensor record.
    std::vector<PlannedTensor> tensors;
    // The order in which the stream reads the checkpoint tensors: shard by
    // shard, each by data offset, a part after its scale. Computed tensors
    // are written before any.
    std::vector<PlannedRead> reads;
    std::vector<PlanNote> notes;
};

}  // namespace kelvamoor
