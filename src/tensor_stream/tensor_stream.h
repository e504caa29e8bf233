// The stream stage: the tensors of the plan, read from their shards,
// encoded and written at their places in the file, with the progress
// report. Tensors are cut into runs of pieces that a pool of threads
// reads, encodes and writes, so reading, encoding and writing overlap on
// every core; the bytes are the same for any number of threads.
#pragma once

#include <cstdint>

#include "common/run_error.h"
#include "gguf_writer/gguf_writer.h"
#include "model/model_folder.h"
#include "plan/plan.h"

namespace kelvamoor {

// Writes the data section: flushes what the sink holds (the header), then
// reopens each shard of the folder, checks every tensor against its plan
// (a shard that changed since planning stops the run), encodes it into its
// place in the sink with the padding before it, and reports progress (or
// one line per tensor with `verbose`); a shard's source has the last word
// on its bytes once they are all read. Ends the progress line with a line
// feed. Returns the number of tensors converted.
//
// A failure of the sink itself does not stop the loop: the remaining tensors
// are still checked and reported without being encoded, so the run fails
// at the same point it would if the file were written at the end; the sink
// keeps the error for its final step.
//
// `threads` is the number of encoding threads; 0 means one per core.
Result<uint64_t> stream_tensors(const ModelFolder& folder, const TensorPlan& plan, const GgufWriter& writer,
                                bool verbose, PositionalSink& sink, unsigned threads = 0);

}  // namespace kelvamoor
