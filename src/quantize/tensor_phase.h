// The tensor phase of a conversion: every tensor is planned from the shard
// headers alone (name, shape, stored type, exact byte length), then the
// loop decodes, encodes and streams each one in file order with the
// progress report. Tensors are cut into runs of pieces that a pool of
// threads reads, encodes and writes at their places in the file, so
// reading, encoding and writing overlap on every core; the bytes are the
// same for any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch_handlers/arch_handler.h"
#include "common/run_error.h"
#include "common/types.h"
#include "gguf_writer/gguf_writer.h"
#include "safetensors/element_decode.h"
#include "tensor_source/tensor_source.h"

namespace kelvamoor {

struct PlannedTensor {
    size_t group = 0;  // index into TensorGroups::groups
    size_t entry = 0;  // index into that group's tensors
    std::string gguf_name;
    std::vector<uint64_t> shape;  // after the handler's fix
    std::optional<DType> dtype;   // nothing: unknown, the loop stops there
    GgmlType type = GgmlType::F16;
    uint64_t n_values = 0;
    uint64_t nbytes = 0;  // encoded length
};

// Plans every tensor in file order and registers it with the writer. Reads
// no tensor data and prints nothing.
std::vector<PlannedTensor> plan_tensors(const TensorGroups& groups, QuantType quant,
                                        const ArchHandler* handler, GgufWriter& writer);

// Writes the data section: flushes what the sink holds (the header), then
// reopens each shard, checks every tensor against its plan, encodes it into
// its place in the sink with the padding before it, and reports progress
// (or one line per tensor with `verbose`). Ends the progress line with a
// line feed. Returns the number of tensors converted.
//
// A failure of the sink itself does not stop the loop: the remaining tensors
// are still checked and reported without being encoded, so the run fails
// at the same point it would if the file were written at the end; the sink
// keeps the error for its final step.
//
// `threads` is the number of encoding threads; 0 means one per core.
Result<uint64_t> convert_tensors(const TensorGroups& groups, const std::vector<PlannedTensor>& plan,
                                 bool verbose, const GgufWriter& writer, PositionalSink& sink,
                                 unsigned threads = 0);

}  // namespace kelvamoor
