// The GGUF version 3 writer. Metadata records and tensor records are
// registered first (the plan); the file is then written: header, metadata,
// tensor infos and padding in one sequential pass, then each tensor's bytes
// at its place. Places are computed from the registered byte lengths alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// One tensor record: the bytes themselves are streamed later.
struct GgufTensor {
    std::string name;
    std::vector<uint64_t> dims;  // outermost first, as in the checkpoint
    uint32_t type_id = 0;
    uint64_t nbytes = 0;
};

// Where the file's bytes go. A sink keeps the first failure of any call:
// every call after it does nothing, and status() reports that failure.
// So a writer need not check each call; whoever finishes the file checks
// status() (the output file does it when it is committed).
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(std::span<const uint8_t> bytes) = 0;
    virtual Status status() const = 0;
};

// A sink that also takes bytes at absolute offsets, from several threads
// at once: the header goes in order through write(), the tensors' bytes
// through write_at() once flush() has put out everything before them.
class PositionalSink : public ByteSink {
public:
    virtual void flush() = 0;
    // Sets aside room for `size` bytes in all, so that the space is taken
    // at once (and a full disk shows here) rather than write by write.
    virtual void reserve(uint64_t size) = 0;
    virtual void write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
    // Whether a call has failed; cheap enough to ask before every write.
    virtual bool failed() const = 0;
};

// Where one tensor lies in the file: zero bytes from `gap_begin` (the end
// of the tensor before it, or of the header) up to `begin`, then its
// `size` bytes.
struct TensorSpan {
    uint64_t gap_begin = 0;
    uint64_t begin = 0;
    uint64_t size = 0;
};

class GgufWriter {
public:
    explicit GgufWriter(std::string arch) : arch_(std::move(arch)) {}

    const std::string& arch() const { return arch_; }
    // arch, a full stop, then the suffix.
    std::string arch_key(std::string_view suffix) const;

    // Appends a record; a key added twice is written twice.
    void add(std::string key, GgufValue value);
    // Registers a tensor whose `nbytes` bytes will be streamed later.
    void add_tensor(std::string name, std::vector<uint64_t> dims, uint32_t type_id, uint64_t nbytes);

    const std::vector<GgufKv>& kvs() const { return kvs_; }
    const std::vector<GgufTensor>& tensors() const { return tensors_; }

    // Tensor `i`'s place in the whole file.
    TensorSpan tensor_span(size_t i) const;
    // Size of everything before the data section, padding included.
    uint64_t header_size() const;
    // Total file size once every tensor is streamed.
    uint64_t file_size() const;

    // Header, metadata, tensor infos and the padding before the data.
    void write_header(ByteSink& sink) const;
    // Frees the metadata payloads once the header is out.
    void release_metadata();

private:
    std::string arch_;
    std::vector<GgufKv> kvs_;
    std::vector<GgufTensor> tensors_;
    std::vector<uint64_t> offsets_;
    uint64_t data_end_ = 0;  // end of the last registered tensor
    uint64_t kv_bytes_ = 0;
    uint64_t info_bytes_ = 0;
};

}  // namespace kelvamoor
