// Where a file's bytes go: in order, or also at absolute offsets.
#pragma once

#include <cstdint>
#include <span>

#include "common/run_error.h"

namespace kelvamoor {

// Where the file's bytes go. A sink keeps the first failure of any call:
// every call after it does nothing, and status() reports that failure.
// So a writer need not check each call; whoever finishes the file checks
// status() (the output file does it when it is committed).
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(std::span<const uint8_t> bytes) = 0;
    virtual Status status() const = 0;
};

// A sink that also takes bytes at absolute offsets, from several threads
// at once: the header goes in order through write(), the tensors' bytes
// through write_at() once flush() has put out everything before them.
class PositionalSink : public ByteSink {
public:
    virtual void flush() = 0;
    // Sets aside room for `size` bytes in all, so that the space is taken
    // at once (and a full disk shows here) rather than write by write.
    virtual void reserve(uint64_t size) = 0;
    virtual void write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
    // Whether a call has failed; cheap enough to ask before every write.
    virtual bool failed() const = 0;
};

}  // namespace kelvamoor
