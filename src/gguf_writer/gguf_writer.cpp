#include "gguf_writer/gguf_writer.h"

#include <cstring>

namespace kelvamoor {

namespace {

constexpr uint32_t kGgufVersion = 3;

uint64_t round_up(uint64_t x) { return (x + kGgufAlignment - 1) / kGgufAlignment * kGgufAlignment; }

uint64_t string_size(const std::string& s) { return 8 + s.size(); }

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
    void finish() { drain(); }

private:
    static constexpr size_t kChunk = 1 << 20;

    void le(uint64_t v, int n) {
        uint8_t b[8];
        for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        put(b, static_cast<size_t>(n));
    }
    void put(const uint8_t* p, size_t n) {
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
};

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

std::string GgufWriter::arch_key(std::string_view suffix) const {
    std::string key = arch_;
    key.push_back('.');
    key.append(suffix);
    return key;
}

void GgufWriter::add(std::string key, GgufValue value) {
    kv_bytes_ += string_size(key) + 4 + value_payload_size(value);
    kvs_.push_back({std::move(key), std::move(value)});
}

void GgufWriter::add_tensor(std::string name, std::vector<uint64_t> dims, uint32_t type_id,
                            uint64_t nbytes) {
    uint64_t offset = tensors_.empty() ? 0 : round_up(data_end_);
    offsets_.push_back(offset);
    data_end_ = offset + nbytes;
    info_bytes_ += string_size(name) + 4 + 8 * dims.size() + 4 + 8;
    tensors_.push_back({std::move(name), std::move(dims), type_id, nbytes});
}

uint64_t GgufWriter::header_size() const { return round_up(24 + kv_bytes_ + info_bytes_); }

TensorSpan GgufWriter::tensor_span(size_t i) const {
    const uint64_t data = header_size();
    const uint64_t prev_end = i == 0 ? 0 : offsets_[i - 1] + tensors_[i - 1].nbytes;
    return {data + prev_end, data + offsets_[i], tensors_[i].nbytes};
}

uint64_t GgufWriter::file_size() const { return header_size() + (tensors_.empty() ? 0 : data_end_); }

void GgufWriter::write_header(ByteSink& sink) const {
    Encoder e(sink);
    e.byte('G');
    e.byte('G');
    e.byte('U');
    e.byte('F');
    e.u32(kGgufVersion);
    e.u64(tensors_.size());
    e.u64(kvs_.size());
    for (const auto& kv : kvs_) {
        e.str(kv.key);
        e.u32(gguf_value_type_id(kv.value));
        encode_value(e, kv.value);
    }
    for (size_t i = 0; i < tensors_.size(); ++i) {
        const auto& t = tensors_[i];
        e.str(t.name);
        e.u32(static_cast<uint32_t>(t.dims.size()));
        for (auto it = t.dims.rbegin(); it != t.dims.rend(); ++it) e.u64(*it);
        e.u32(t.type_id);
        e.u64(offsets_[i]);
    }
    uint64_t used = 24 + kv_bytes_ + info_bytes_;
    e.zeros(round_up(used) - used);
    e.finish();
}

void GgufWriter::release_metadata() {
    // The sizes already counted stay valid for header_size().
    kvs_.clear();
    kvs_.shrink_to_fit();
}

}  // namespace kelvamoor
