// Helpers shared by the test suites: temporary folders, file fixtures, a
// safetensors builder, a small GGUF reader and a process runner.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "safetensors/safetensors.h"

namespace ktest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content);
void write_bytes(const std::string& path, const std::vector<uint8_t>& content);
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);
// Creates folders along the way.
void make_dirs(const std::string& path);
// Every file below `dir`, relative to it, sorted; none when `dir` is missing.
std::vector<std::string> tree(const std::string& dir);

// One tensor of a safetensors fixture.
struct StTensor {
    std::string name;
    std::string dtype;
    std::vector<uint64_t> shape;
    std::vector<uint8_t> data;
};
// Writes a well-formed safetensors file, tensors in the given order.
void write_safetensors(const std::string& path, const std::vector<StTensor>& tensors);
// Tensors that only need a name and a shape: 4 bytes of F32 each, whatever
// the shape says, laid out in the given order.
void write_listing_shard(const std::string& path,
                         const std::vector<std::pair<std::string, std::vector<uint64_t>>>& tensors);
// Raw form: the given header text, then the data bytes.
void write_safetensors_raw(const std::string& path, const std::string& header,
                           const std::vector<uint8_t>& data);

std::vector<uint8_t> f32_bytes(const std::vector<float>& values);

// `size` bytes of a fixed pseudo-random pattern chosen by `seed`.
std::string patterned(size_t size, unsigned seed);

// Every 16-bit pattern in ascending order, each as two little-endian bytes.
std::vector<uint8_t> every_16bit_pattern();

// A tensor's bytes as the file holds them; throws when they cannot be read.
std::vector<uint8_t> tensor_bytes(const kelvamoor::SafetensorsReader& file, const kelvamoor::TensorEntry& e);

// A parsed GGUF file.
struct GgufKvRead {
    std::string key;
    uint32_t type = 0;       // value type id
    uint32_t elem_type = 0;  // arrays only
    std::variant<uint32_t, float, bool, std::string, std::vector<uint32_t>, std::vector<int32_t>,
                 std::vector<float>, std::vector<std::string>>
        value;
};
struct GgufTensorRead {
    std::string name;
    std::vector<uint64_t> dims;  // as stored: innermost first
    uint32_t type = 0;
    uint64_t offset = 0;
};
struct GgufRead {
    uint32_t version = 0;
    std::vector<GgufKvRead> kvs;
    std::vector<GgufTensorRead> tensors;
    uint64_t data_start = 0;
    std::vector<uint8_t> bytes;  // the whole file

    const GgufKvRead* find(const std::string& key) const;
    // `length` bytes of tensor i from its offset.
    std::vector<uint8_t> tensor_span(size_t i, uint64_t length) const;
};
// Parses a GGUF file; throws std::runtime_error on a malformed one.
GgufRead read_gguf(const std::string& path);

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs a program with arguments, optional extra environment ("K=V"; a bare
// "K" removes it) and working folder; standard input is /dev/null.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string& cwd = "");
// Runs the kelvamoor binary.
RunResult run_kelvamoor(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        const std::string& cwd = "");
// Runs the kelvamoor binary as on a terminal: standard output and error are
// one pseudo-terminal, whose bytes, as they would reach the screen, are
// `out` (the terminal adds nothing: no carriage return before a line feed).
RunResult run_kelvamoor_on_terminal(const std::vector<std::string>& args);

}  // namespace ktest
