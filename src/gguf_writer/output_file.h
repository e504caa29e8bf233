// The output file of a conversion, written so that a failed run never
// damages what is at the output path.
//
// Normally the bytes go to a hidden staging file beside the output, which
// is renamed onto the output path only by commit(). When the output path
// names something that is not a plain file (a device, a pipe, a symbolic
// link, a folder) or no staging file can be made beside it, the bytes are
// staged in the temporary folder instead and copied to the output at
// commit(), the only moment the output itself is opened. A staging file
// that is not committed is removed, also when the process is interrupted.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/run_error.h"
#include "gguf_writer/gguf_writer.h"

namespace kelvamoor {

class OutputFile : public PositionalSink {
public:
    static Result<OutputFile> create(const std::string& out_path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile() override;

    // Buffered write in order. The first failure of any call is kept:
    // later calls do nothing, and status() and commit() report it.
    void write(std::span<const uint8_t> bytes) override;
    // Puts out what write() holds. After it, bytes go in only through
    // write_at, which several threads may call at once.
    void flush() override;
    // Allocates the file's blocks up front where the file system can (a
    // file system that cannot is no failure): faster writes, and no
    // running out of space halfway.
    void reserve(uint64_t size) override;
    void write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
    bool failed() const override { return failed_.load(std::memory_order_acquire); }
    Status status() const override;

    // Flushes and puts the file at the output path, or reports the kept
    // failure and removes the staged bytes.
    Status commit();

private:
    OutputFile() = default;
    void flush_buffer();
    void latch(RunError err);
    void discard();

    std::string out_path_;
    std::string staging_path_;
    int fd_ = -1;
    bool staged_beside_ = false;  // staged beside the output, renamed onto it at commit
    std::vector<uint8_t> buf_;
    std::mutex error_mutex_;
    std::string error_;  // the first failure; set once, under error_mutex_
    std::atomic<bool> failed_{false};
};

}  // namespace kelvamoor
