/*
 * Computes where each part of a GGUF file lies, then writes the header to match. The layout
 * constructor adds up the encoded sizes of the records before a byte is written; write_header then
 * emits the same records in the same order through an Encoder, which hands little-endian bytes to
 * the sink in chunks. The size sums and the encoding must agree field by field, because the
 * closing padding is the difference between them.
 */
#include "gguf_writer/gguf_writer.h"

#include <cstring>

namespace kelvamoor {

namespace {

constexpr uint32_t kGgufVersion = 3;

// Next multiple of the alignment: 33 becomes 64, while 0 and 32 stay as they are.
uint64_t round_up(uint64_t x) { return (x + kGgufAlignment - 1) / kGgufAlignment * kGgufAlignment; }

// An eight-byte length, then the bytes without a terminator, as Encoder::str writes them.
uint64_t string_size(const std::string& s) { return 8 + s.size(); }

// Must match encode_value byte for byte. The 12 bytes of an array are its four-byte element type
// and eight-byte count, so three U32 values take 12 + 12 = 24. The value's own type id is counted
// by the caller.
uint64_t value_payload_size(const GgufValue& v) {
    switch (v.kind()) {
        case GgufValue::Kind::U32:
        case GgufValue::Kind::F32: return 4;
        case GgufValue::Kind::Bool: return 1;
        case GgufValue::Kind::String: return string_size(std::get<3>(v.value));
        case GgufValue::Kind::ArrayU32: return 12 + 4 * std::get<4>(v.value).size();
        case GgufValue::Kind::ArrayI32: return 12 + 4 * std::get<5>(v.value).size();
        case GgufValue::Kind::ArrayF32: return 12 + 4 * std::get<6>(v.value).size();
        case GgufValue::Kind::ArrayString: {
            uint64_t n = 12;
            for (const auto& s : std::get<7>(v.value)) n += string_size(s);
            return n;
        }
    }
    return 0;
}

// Little-endian serialisation into a bounded buffer that drains into the sink.
class Encoder {
public:
    explicit Encoder(ByteSink& sink) : sink_(sink) { buf_.reserve(kChunk); }

    void u32(uint32_t v) { le(v, 4); }
    void u64(uint64_t v) { le(v, 8); }
    void f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        le(bits, 4);
    }
    void byte(uint8_t b) { put(&b, 1); }
    void str(std::string_view s) {
        u64(s.size());
        put(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    void zeros(uint64_t n) {
        static const uint8_t z[32] = {};
        while (n > 0) {
            size_t k = n < sizeof z ? static_cast<size_t>(n) : sizeof z;
            put(z, k);
            n -= k;
        }
    }
    // Must be called last: the destructor does not drain, so the tail still in the buffer would be
    // lost.
    void finish() { drain(); }
    // Bytes put so far.
    uint64_t written() const { return written_; }

private:
    static constexpr size_t kChunk = 1 << 20;

    // Shifting picks the bytes by value, so the output does not depend on the host's byte order.
    void le(uint64_t v, int n) {
        uint8_t b[8];
        for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        put(b, static_cast<size_t>(n));
    }
    // Fills the buffer up to kChunk and drains it at once when full. There is therefore room on
    // entry, the loop always advances, and the buffer never outgrows its reservation.
    void put(const uint8_t* p, size_t n) {
        written_ += n;
        while (n > 0) {
            size_t room = kChunk - buf_.size();
            size_t k = n < room ? n : room;
            buf_.insert(buf_.end(), p, p + k);
            p += k;
            n -= k;
            if (buf_.size() == kChunk) drain();
        }
    }
    void drain() {
        if (!buf_.empty()) sink_.write(buf_);
        buf_.clear();
    }

    ByteSink& sink_;
    std::vector<uint8_t> buf_;
    uint64_t written_ = 0;
};

// Every array kind shares id 9; encode_value writes the element type in front of the count.
uint32_t gguf_value_type_id(const GgufValue& v) {
    switch (v.kind()) {
        case GgufValue::Kind::U32: return 4;
        case GgufValue::Kind::F32: return 6;
        case GgufValue::Kind::Bool: return 7;
        case GgufValue::Kind::String: return 8;
        default: return 9;
    }
}

void encode_value(Encoder& e, const GgufValue& v) {
    switch (v.kind()) {
        case GgufValue::Kind::U32: e.u32(std::get<0>(v.value)); break;
        case GgufValue::Kind::F32: e.f32(std::get<1>(v.value)); break;
        case GgufValue::Kind::Bool: e.byte(std::get<2>(v.value) ? 1 : 0); break;
        case GgufValue::Kind::String: e.str(std::get<3>(v.value)); break;
        case GgufValue::Kind::ArrayU32:
            e.u32(4);
            e.u64(std::get<4>(v.value).size());
            for (uint32_t x : std::get<4>(v.value)) e.u32(x);
            break;
        case GgufValue::Kind::ArrayI32:
            e.u32(5);
            e.u64(std::get<5>(v.value).size());
            for (int32_t x : std::get<5>(v.value)) e.u32(static_cast<uint32_t>(x));
            break;
        case GgufValue::Kind::ArrayF32:
            e.u32(6);
            e.u64(std::get<6>(v.value).size());
            for (float x : std::get<6>(v.value)) e.f32(x);
            break;
        case GgufValue::Kind::ArrayString:
            e.u32(8);
            e.u64(std::get<7>(v.value).size());
            for (const auto& s : std::get<7>(v.value)) e.str(s);
            break;
    }
}

}  // namespace

std::string arch_key(std::string_view arch, std::string_view suffix) {
    std::string key(arch);
    key.push_back('.');
    key.append(suffix);
    return key;
}

// Tensors of 40 and 8 bytes get offsets 0 and 64, and the data ends at 72: padding goes between
// tensors, not after the last one.
GgufLayout::GgufLayout(std::vector<GgufKv> metadata, std::vector<GgufTensorInfo> tensors)
    : metadata_(std::move(metadata)), tensors_(std::move(tensors)) {
    // Magic and version take 4 bytes each, the two counts 8 each.
    uint64_t used = 24;
    for (const auto& kv : metadata_) used += string_size(kv.key) + 4 + value_payload_size(kv.value);
    offsets_.reserve(tensors_.size());
    uint64_t data_end = 0;  // end of the last tensor
    for (const auto& t : tensors_) {
        // After the name come the dimension count, the dimensions, the type id and the offset, as
        // in write_header's tensor loop.
        used += string_size(t.name) + 4 + 8 * t.dims.size() + 4 + 8;
        const uint64_t offset = offsets_.empty() ? 0 : round_up(data_end);
        offsets_.push_back(offset);
        data_end = offset + t.size;
    }
    header_size_ = round_up(used);
    file_size_ = header_size_ + data_end;
}

// The gap starts at the unrounded end of the previous tensor. For sizes 40 and 8, tensor 1 has a
// gap from 40 to 64 past the header. `i` must be a valid tensor index.
TensorSpan GgufLayout::span(size_t i) const {
    const uint64_t prev_end = i == 0 ? 0 : offsets_[i - 1] + tensors_[i - 1].size;
    return {header_size_ + prev_end, header_size_ + offsets_[i], tensors_[i].size};
}

void write_header(const GgufLayout& layout, ByteSink& sink) {
    Encoder e(sink);
    e.byte('G');
    e.byte('G');
    e.byte('U');
    e.byte('F');
    e.u32(kGgufVersion);
    e.u64(layout.tensors().size());
    e.u64(layout.metadata().size());
    for (const auto& kv : layout.metadata()) {
        e.str(kv.key);
        e.u32(gguf_value_type_id(kv.value));
        encode_value(e, kv.value);
    }
    for (size_t i = 0; i < layout.tensors().size(); ++i) {
        const auto& t = layout.tensors()[i];
        e.str(t.name);
        e.u32(static_cast<uint32_t>(t.dims.size()));
        // GGUF lists the innermost dimension first, so dims {2, 3} are written as 3, 2.
        for (auto it = t.dims.rbegin(); it != t.dims.rend(); ++it) e.u64(*it);
        e.u32(t.type_id);
        const TensorSpan span = layout.span(i);
        // The stored offset counts from the start of the data section, not of the file.
        e.u64(span.begin - layout.header_size());
    }
    // The subtraction is unsigned: if a size sum fell short of what was encoded, it would wrap to
    // a huge run of zeros.
    e.zeros(layout.header_size() - e.written());
    e.finish();
}

}  // namespace kelvamoor
