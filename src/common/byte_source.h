// A file's bytes as the conversion reads them: how many there are, and
// reads at any offset, from several threads at once. A shard on the local
// disk is one; bytes that arrive over the network can be another.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/run_error.h"

namespace kelvamoor {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // How messages name the file (a local file's path).
    virtual const std::string& name() const = 0;
    // The size when the source was opened.
    virtual uint64_t size() const = 0;
    // Fills `dst` with the bytes from `offset` on. A range past size()
    // fails, and so does a file that has become shorter since it was
    // opened. Safe to call from several threads at once.
    virtual Status read_at(uint64_t offset, std::span<uint8_t> dst) const = 0;
    // Called once after the last read: a source that can judge its bytes
    // only as a whole (a download checked against the hash it was announced
    // with) reports a fault here. A local file has nothing to report.
    virtual Status finish() { return {}; }
};

// A local file, read with positional reads (cheaper than faulting a mapping
// in for bulk data, and a file that shrinks meanwhile gives an error rather
// than a fault). Only a regular file opens: a folder, a pipe or a device
// is refused at once, without waiting on it.
class LocalFileSource final : public ByteSource {
public:
    static Result<std::unique_ptr<LocalFileSource>> open(const std::string& path);
    ~LocalFileSource() override;
    LocalFileSource(const LocalFileSource&) = delete;
    LocalFileSource& operator=(const LocalFileSource&) = delete;

    const std::string& name() const override { return path_; }
    uint64_t size() const override { return size_; }
    Status read_at(uint64_t offset, std::span<uint8_t> dst) const override;

private:
    LocalFileSource(std::string path, int fd, uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}

    std::string path_;
    int fd_;
    uint64_t size_;
};

}  // namespace kelvamoor
