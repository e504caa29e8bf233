// The GGUF version 3 format: a file's layout from its records (the places
// of the tensors follow from their byte lengths alone), and the header
// written from it. The tensors' bytes go to their places afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/byte_sink.h"
#include "common/run_error.h"

namespace kelvamoor {

inline constexpr uint64_t kGgufAlignment = 32;

// A metadata value. The alternative index is the kind.
struct GgufValue {
    enum class Kind { U32, F32, Bool, String, ArrayU32, ArrayI32, ArrayF32, ArrayString };
    using Storage = std::variant<uint32_t, float, bool, std::string, std::vector<uint32_t>,
                                 std::vector<int32_t>, std::vector<float>, std::vector<std::string>>;
    Storage value;

    Kind kind() const { return static_cast<Kind>(value.index()); }

    static GgufValue u32(uint32_t v) { return {Storage(std::in_place_index<0>, v)}; }
    static GgufValue f32(float v) { return {Storage(std::in_place_index<1>, v)}; }
    static GgufValue boolean(bool v) { return {Storage(std::in_place_index<2>, v)}; }
    static GgufValue string(std::string v) { return {Storage(std::in_place_index<3>, std::move(v))}; }
    static GgufValue array_u32(std::vector<uint32_t> v) { return {Storage(std::in_place_index<4>, std::move(v))}; }
    static GgufValue array_i32(std::vector<int32_t> v) { return {Storage(std::in_place_index<5>, std::move(v))}; }
    static GgufValue array_f32(std::vector<float> v) { return {Storage(std::in_place_index<6>, std::move(v))}; }
    static GgufValue array_string(std::vector<std::string> v) { return {Storage(std::in_place_index<7>, std::move(v))}; }
};

struct GgufKv {
    std::string key;
    GgufValue value;
};

// One tensor's record in the header; its bytes are written at their place
// later.
struct GgufTensorInfo {
    std::string name;
    std::vector<uint64_t> dims;  // outermost first, as in the checkpoint
    uint32_t type_id = 0;
    uint64_t size = 0;  // encoded bytes
};

// Where one tensor lies in the file: zero bytes from `gap_begin` (the end
// of the tensor before it, or of the header) up to `begin`, then its
// `size` bytes.
struct TensorSpan {
    uint64_t gap_begin = 0;
    uint64_t begin = 0;
    uint64_t size = 0;
};

// A GGUF file laid out: its metadata and tensor records, in file order,
// and where everything lies, computed from the byte lengths alone.
class GgufLayout {
public:
    GgufLayout() = default;
    GgufLayout(std::vector<GgufKv> metadata, std::vector<GgufTensorInfo> tensors);

    const std::vector<GgufKv>& metadata() const { return metadata_; }
    const std::vector<GgufTensorInfo>& tensors() const { return tensors_; }
    // Size of everything before the data section, padding included.
    uint64_t header_size() const { return header_size_; }
    // The whole file's size once every tensor is written.
    uint64_t file_size() const { return file_size_; }
    // Tensor `i`'s place in the whole file.
    TensorSpan span(size_t i) const;

private:
    std::vector<GgufKv> metadata_;
    std::vector<GgufTensorInfo> tensors_;
    std::vector<uint64_t> offsets_;  // from the start of the data section
    uint64_t header_size_ = 0;
    uint64_t file_size_ = 0;
};

// The header, metadata, tensor infos and the padding before the data, in
// one sequential pass.
void write_header(const GgufLayout& layout, ByteSink& sink);

// The architecture-scoped key: the architecture, a full stop, the suffix.
std::string arch_key(std::string_view arch, std::string_view suffix);

}  // namespace kelvamoor
