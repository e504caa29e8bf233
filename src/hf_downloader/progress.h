// When a download's progress line is shown: for a file over one
// connection after every read that brought bytes, for a file shared among
// connections only when the line's text (the percentage or the whole MiB)
// changes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace kelvamoor {

// What the line shows of `received` bytes of `total` (not 0): the
// percentage (at most 100) and the whole MiB received.
std::pair<uint64_t, uint64_t> progress_key(uint64_t received, uint64_t total);

class ProgressThrottle {
public:
    // A file starts (or starts over); `every_read` for one over one connection.
    void reset(bool every_read);
    // It goes on over one connection after all.
    void every_read() { every_read_ = true; }
    // Whether the line for `received` of `total` is shown now.
    bool due(uint64_t received, uint64_t total);

private:
    bool every_read_ = true;
    std::optional<std::pair<uint64_t, uint64_t>> shown_;
};

}  // namespace kelvamoor
