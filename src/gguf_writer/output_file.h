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

#include <string>
#include <vector>

#include "common/run_error.h"
#include "gguf_writer/gguf_writer.h"

namespace kelvamoor {

class OutputFile : public ByteSink {
public:
    static Result<OutputFile> create(const std::string& out_path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile() override;

    // Buffered write. The first failure is kept: later writes do nothing and
    // return it again, and commit() reports it.
    Status write(std::span<const uint8_t> bytes) override;
    bool failed() const { return !error_.empty(); }
    uint64_t position() const { return position_; }

    // Flushes and puts the file at the output path.
    Status commit();

    // Where the bytes are staged (tests).
    const std::string& staging_path() const { return staging_path_; }

private:
    OutputFile() = default;
    Status flush_buffer();
    Status latch(RunError err);
    void discard();

    std::string out_path_;
    std::string staging_path_;
    int fd_ = -1;
    bool in_place_ = false;  // staged beside the output, renamed at commit
    std::vector<uint8_t> buf_;
    uint64_t position_ = 0;
    std::string error_;
};

}  // namespace kelvamoor
