// Read access to one memory-mapped .safetensors file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/run_error.h"

namespace kelvamoor {

struct TensorEntry {
    std::string name;
    std::string dtype;             // as written, "F32" when absent
    std::vector<uint64_t> shape;   // outermost first
    std::pair<uint64_t, uint64_t> data_offsets;  // relative to the data section
    uint64_t nbytes() const { return data_offsets.second - data_offsets.first; }
};

class SafetensorsFile {
public:
    // Maps the file, parses and checks the header. Every byte range is
    // checked against the file here, so bytes() never leaves the mapping.
    static Result<SafetensorsFile> open(const std::string& path);

    SafetensorsFile(SafetensorsFile&&) noexcept;
    SafetensorsFile& operator=(SafetensorsFile&&) noexcept;
    SafetensorsFile(const SafetensorsFile&) = delete;
    ~SafetensorsFile();

    // Tensor names in ascending order of their data offset (begin), ties by
    // byte-wise name: the same order on every open.
    std::vector<std::string> names() const;
    // Entries in the order of names().
    const std::vector<TensorEntry>& entries() const { return entries_; }
    // nullptr when the name is not in the file.
    const TensorEntry* find(std::string_view name) const;
    // Precondition: the name comes from names() of this file.
    const TensorEntry& entry(std::string_view name) const { return *find(name); }

    std::span<const uint8_t> bytes(std::string_view name) const { return bytes(entry(name)); }
    std::span<const uint8_t> bytes(const TensorEntry& e) const;

    // Copies `dst.size()` bytes of the tensor's data, starting `offset`
    // bytes into it, with plain reads (cheaper than faulting the mapping in
    // for bulk data, and a file that shrinks meanwhile gives an error rather
    // than a fault). Safe to call from several threads at once.
    Status read(const TensorEntry& e, uint64_t offset, std::span<uint8_t> dst) const;

    const std::string& path() const { return path_; }
    uint64_t data_start() const { return data_start_; }

private:
    SafetensorsFile() = default;

    std::string path_;
    int fd_ = -1;
    const uint8_t* map_ = nullptr;
    uint64_t map_size_ = 0;
    uint64_t data_start_ = 0;
    std::vector<TensorEntry> entries_;
    std::unordered_map<std::string_view, size_t> index_;
};

}  // namespace kelvamoor
