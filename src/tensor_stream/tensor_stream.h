// The stream stage: the tensors of the plan, read from their shards,
// encoded and written at their places in the file, each told to a
// listener. Tensors are cut into runs of pieces that a pool of threads
// reads, encodes and writes, so reading, encoding and writing overlap on
// every core; the bytes are the same for any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/run_error.h"
#include "common/byte_sink.h"
#include "model/model_folder.h"
#include "plan/conversion_plan.h"
#include "simd/level.h"
#include "tensor_name_map/tensor_name_map.h"

namespace kelvamoor {

// How the tensors are encoded; the bytes are the same for every choice.
struct EncodeSettings {
    unsigned threads = 0;  // encoding threads; 0: one per core
    SimdLevel level = best_simd_level();  // the kernels' instruction set
};

// One tensor checked and queued for the file (its bytes may still be on
// their way): the count so far, the plan's total, and what the tensor is.
// A tensor of several parts (a layer's experts) is told by its first
// part's name and its own shape; a computed one by its own name and shape.
struct TensorQueued {
    uint64_t count;
    uint64_t total;
    std::string_view source_name;
    const MappedName& gguf_name;
    std::span<const uint64_t> source_shape;  // before the family's fix
    GgmlType type;
};

// Hears the stream's progress, on the calling thread.
class StreamListener {
public:
    virtual ~StreamListener() = default;
    virtual void tensor_queued(const TensorQueued& tensor) = 0;
    // Every tensor has been queued, read and handed to the sink.
    virtual void tensors_done(uint64_t count) = 0;
};

// Writes the data section: flushes what the sink holds (the header), writes
// the tensors the plan computed, then reads the checkpoint tensors in the
// plan's read order, each shard opened at its first read and judged (its
// source has the last word on its bytes once they are all read) and closed
// after its last. Every part is encoded into its place in its tensor (its
// rows in the order the plan gives, its values scaled and transformed as
// planned, read a piece at a time); a scale is read whole before the part
// it scales. A tensor is told to the listener once its last part is queued.
// A shard is read by the header the plan holds while the file is
// unchanged; when it has changed, every tensor is checked against its new
// header and one that differs stops the run. A tensor the plan marks as a
// stop stops it there. Returns the number of tensors converted.
//
// A failure of the sink itself does not stop the loop: the remaining tensors
// are still checked and told without being encoded, so the run fails at the
// same point it would if the file were written at the end; the sink keeps
// the error for its final step.
Result<uint64_t> stream_tensors(const ConversionPlan& plan, const ModelFolder& sources, PositionalSink& sink,
                                StreamListener& listener, const EncodeSettings& settings);

}  // namespace kelvamoor
