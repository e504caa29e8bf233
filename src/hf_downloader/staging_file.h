// The hidden file a download's bytes gather in beside its target, and the
// lock that keeps it this run's: another run fetching the same file at the
// same time gets a private file of its own instead. Only a complete,
// checked file takes the target's name.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/run_error.h"

namespace kelvamoor {

// Where a file's bytes gather before they take its name: a hidden file
// beside the target, and the record of its complete byte ranges.
std::string staging_path(const std::string& target);
std::string staging_record_path(const std::string& target);

class StagingFile {
public:
    explicit StagingFile(std::string target) : target_(std::move(target)) {}
    ~StagingFile();
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    // Opens (or creates) the staging file and takes its lock. Another run
    // fetching the same file holds it: this one then uses a private file of
    // its own. So it does when the lock came only after that run had renamed
    // or removed the file it opened.
    Status open();
    // A private file, which no later run continues.
    bool is_private() const { return private_; }
    const std::string& target() const { return target_; }

    Result<uint64_t> size() const;
    // Cut to `size` bytes. Only a file with old bytes is cut: cutting a file
    // to nothing makes some file systems flush all that follows when it
    // closes.
    Status cut(uint64_t size);
    Status write_at(uint64_t offset, std::span<const uint8_t> bytes);
    // The stored bytes [from, to), handed to `feed` in pieces.
    Status read_back(uint64_t from, uint64_t to, const std::function<void(std::span<const uint8_t>)>& feed) const;
    // Gives it the target's name while its lock is held (so that no other
    // run can take it up as a partial file of its own in between), and
    // closes it. A close that fails takes the name away again.
    Status name_as_target();
    // Removes it.
    void remove();

private:
    bool path_names_open_file() const;

    const std::string target_;
    std::string path_;
    int fd_ = -1;
    bool private_ = false;
};

}  // namespace kelvamoor
