// The output file of a conversion, written so that a failed run never
// damages what is at the output path.
//
// Normally the bytes go to a hidden staging file beside the file the output
// path leads to (through any symbolic links, which stay as they are); only
// commit() renames it onto that file, and only when an existing file there
// could have been opened for writing. When the path leads to something that
// is not a plain file (a device, a pipe, a folder) or no staging file can
// be made beside it, the bytes are staged in a temporary folder (those
// given, in order, then the output's own folder) and copied to the output at
// commit(), the only moment the output itself is opened. When nothing can
// be staged anywhere and the output is not an existing plain file, it is
// opened at once and written straight, in file order. A staging file that
// is not committed is removed, also when the process is interrupted.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/run_error.h"
#include "common/byte_sink.h"

namespace kelvamoor {

class OutputFile : public PositionalSink {
public:
    // `temp_dirs`: the temporary folders to stage in when the file cannot
    // be staged beside its target, in the order they are tried.
    static Result<OutputFile> create(const std::string& out_path, const std::vector<std::string>& temp_dirs);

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

    // Flushes and puts the file at the output path.
    Status commit();

    // Where the bytes are staged; empty when they go straight to the
    // output (tests).
    const std::string& staging_path() const { return staging_path_; }

private:
    OutputFile() = default;
    void flush_buffer();
    void write_in_order(uint64_t offset, std::span<const uint8_t> bytes);
    void latch(RunError err);
    void discard();

    enum class Route {
        Rename,    // staged beside the target, renamed onto it at commit
        Copy,      // staged elsewhere, copied to the output at commit
        Straight,  // written straight to the output
    };

    std::string out_path_;
    std::string target_path_;  // Rename: the file the output path leads to
    std::string staging_path_;
    int fd_ = -1;
    Route route_ = Route::Copy;
    std::vector<uint8_t> buf_;
    // Bytes put out in file order. Straight: the stream's end, and the
    // pieces written ahead of it, by offset, under order_mutex_.
    uint64_t put_out_ = 0;
    std::map<uint64_t, std::vector<uint8_t>> pending_;
    std::mutex order_mutex_;
    std::mutex error_mutex_;
    std::string error_;  // the first failure; set once, under error_mutex_
    std::atomic<bool> failed_{false};
};

}  // namespace kelvamoor
