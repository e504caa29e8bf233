// Safetensors files: the header (an 8-byte length, then a JSON table of
// tensors) parsed from bytes, and a file as its byte source with that
// header. Every byte range is checked against the file's size when the
// header is parsed, so no read leaves the file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/run_error.h"
#include "common/byte_source.h"

namespace kelvamoor {

struct TensorEntry {
    std::string name;
    std::string dtype;             // as written, "F32" when absent
    std::vector<uint64_t> shape;   // outermost first
    std::pair<uint64_t, uint64_t> data_offsets;  // relative to the data section
    uint64_t nbytes() const { return data_offsets.second - data_offsets.first; }
    friend bool operator==(const TensorEntry&, const TensorEntry&) = default;
};

// The bytes before the header text: its length.
inline constexpr uint64_t kHeaderLengthBytes = 8;

class SafetensorsHeader {
public:
    // Tensors in ascending order of their data offset (begin), ties by
    // byte-wise name: the same order on every read.
    const std::vector<TensorEntry>& entries() const { return entries_; }
    // nullptr when the name is not in the file.
    const TensorEntry* find(std::string_view name) const;
    // 8 + the header's length: where the data section starts in the file.
    uint64_t data_start() const { return data_start_; }
    uint64_t file_size() const { return file_size_; }
    // The header text as the file holds it.
    const std::string& text() const { return text_; }

private:
    friend Result<SafetensorsHeader> parse_header(std::string_view, uint64_t, const std::string&);
    std::string text_;
    std::vector<TensorEntry> entries_;
    std::vector<size_t> by_name_;  // indexes into entries_, ascending by name
    uint64_t data_start_ = 0;
    uint64_t file_size_ = 0;
};

// The header's length from the file's first 8 bytes, checked against the
// size of the file (`name` is for messages).
Result<uint64_t> header_length(std::span<const uint8_t, kHeaderLengthBytes> prefix, uint64_t file_size,
                               const std::string& name);
// The header text (the `header_length` bytes after the first 8) of a file of
// `file_size` bytes.
Result<SafetensorsHeader> parse_header(std::string_view text, uint64_t file_size, const std::string& name);
// Both, read through the source: its first 8 bytes, then the header text.
Result<SafetensorsHeader> read_header(const ByteSource& source);

// Whether the source still holds the file the header was read from: the
// same size, and the same header bytes (read again, not parsed). A source
// that cannot be read says no.
bool header_unchanged(const ByteSource& source, const SafetensorsHeader& header);

// One safetensors file opened for reading tensors: its bytes and its header.
class SafetensorsReader {
public:
    // Reads the header from the source.
    static Result<SafetensorsReader> open(std::unique_ptr<ByteSource> source);
    // A local file.
    static Result<SafetensorsReader> open(const std::string& path);
    // With the header read from this very file before (header_unchanged
    // tells whether it still is).
    SafetensorsReader(std::unique_ptr<ByteSource> source, SafetensorsHeader header)
        : source_(std::move(source)), header_(std::move(header)) {}

    const std::vector<TensorEntry>& entries() const { return header_.entries(); }
    const TensorEntry* find(std::string_view name) const { return header_.find(name); }
    const std::string& path() const { return source_->name(); }
    uint64_t data_start() const { return header_.data_start(); }

    // Copies `dst.size()` bytes of the tensor's data, starting `offset`
    // bytes into it. Safe to call from several threads at once.
    Status read(const TensorEntry& e, uint64_t offset, std::span<uint8_t> dst) const;
    // After the last read: the source's verdict on the whole file.
    Status finish() { return source_->finish(); }

private:
    std::unique_ptr<ByteSource> source_;
    SafetensorsHeader header_;
};

}  // namespace kelvamoor
