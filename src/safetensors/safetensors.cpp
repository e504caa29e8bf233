/*
 * Reads a safetensors header into a sorted, searchable table of tensors and serves bounded reads
 * of their data. read_header fetches the 8-byte length, has header_length check it, loads the text
 * and passes it to parse_header, which builds each entry with build_entry and then the name index.
 * SafetensorsReader joins that header to its byte source and turns tensor offsets into file
 * positions. Failures travel back as error results, and names are escaped before they enter a
 * message.
 */
#include "safetensors/safetensors.h"

#include <algorithm>
#include <optional>

#include "common/json.h"
#include "common/text.h"

namespace kelvamoor {

namespace {

// This key sits beside the tensors in the JSON object but describes none, so parse_header skips
// it.
constexpr std::string_view kMetadataKey = "__metadata__";

// Returning std::unexpected rather than a Result lets functions with different value types return
// it directly.
std::unexpected<RunError> malformed(const std::string& name, const std::string& reason) {
    return fail("safetensors: повреждённый файл " + escape_controls(name) + ": " + reason);
}

// Builds one entry from its header value; returns the reason when the value
// is structurally unusable. The reasons quote the tensor's name escaped.
std::optional<std::string> build_entry(const std::string& name, const Json& v, uint64_t data_size,
                                       TensorEntry& out) {
    auto shown = [&] { return escape_controls(name); };
    if (!v.is_object()) return "описание тензора " + shown() + " не является объектом";
    out.name = name;

    // The default also stands when dtype is present but not a string. The name is not checked
    // against the known types here.
    out.dtype = "F32";
    if (auto it = v.find("dtype"); it != v.end() && it->is_string()) out.dtype = it->get<std::string>();

    // A missing shape, or one that is not an array, leaves the shape empty; a bad dimension inside
    // an array rejects the entry.
    if (auto it = v.find("shape"); it != v.end() && it->is_array()) {
        out.shape.reserve(it->size());
        for (const Json& d : *it) {
            auto dim = json_u64(d);
            if (!dim) return "у тензора " + shown() + " в shape не неотрицательное целое";
            out.shape.push_back(*dim);
        }
    }

    auto it = v.find("data_offsets");
    // Numbers after the first two are ignored.
    if (it == v.end() || !it->is_array() || it->size() < 2) {
        return "у тензора " + shown() + " нет data_offsets из двух чисел";
    }
    auto begin = json_u64((*it)[0]);
    auto end = json_u64((*it)[1]);
    if (!begin || !end) return "у тензора " + shown() + " в data_offsets не неотрицательное целое";
    // Together these two checks give begin <= end <= data_size, so nbytes() cannot wrap and the
    // range stays in the file. Equal offsets are allowed and mean an empty tensor.
    if (*end < *begin) return "у тензора " + shown() + " конец данных раньше начала";
    if (*end > data_size) return "данные тензора " + shown() + " выходят за конец файла";
    out.data_offsets = {*begin, *end};
    return std::nullopt;
}

}  // namespace

const TensorEntry* SafetensorsHeader::find(std::string_view name) const {
    // Binary search through by_name_, whose elements are positions in entries_; the comparator
    // looks up the name behind each position.
    auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                               [&](size_t i, std::string_view n) { return entries_[i].name < n; });
    // lower_bound gives the first name not less than the wanted one, so equality still has to be
    // tested. The pointer returned refers into entries_ and must not outlive it.
    if (it == by_name_.end() || entries_[*it].name != name) return nullptr;
    return &entries_[*it];
}

Result<uint64_t> header_length(std::span<const uint8_t, kHeaderLengthBytes> prefix, uint64_t file_size,
                               const std::string& name) {
    uint64_t len = 0;
    // The lowest byte comes first: 10 01 followed by six zero bytes, in hexadecimal, is 0x0110, or
    // 272.
    for (size_t i = 0; i < kHeaderLengthBytes; ++i) len |= static_cast<uint64_t>(prefix[i]) << (8 * i);
    // The size is tested first because the subtraction would wrap for a file under 8 bytes. A file
    // of 100 bytes allows a length of up to 92.
    if (file_size < kHeaderLengthBytes || len > file_size - kHeaderLengthBytes) {
        return malformed(name, "длина заголовка " + std::to_string(len) + " выходит за конец файла");
    }
    return len;
}

Result<SafetensorsHeader> parse_header(std::string_view text, uint64_t file_size, const std::string& name) {
    SafetensorsHeader h;
    h.text_ = std::string(text);
    h.file_size_ = file_size;
    h.data_start_ = kHeaderLengthBytes + text.size();
    // Checked here too because parse_header can be called without header_length; the subtraction
    // below relies on it.
    if (h.data_start_ > file_size) {
        return malformed(name, "длина заголовка " + std::to_string(text.size()) + " выходит за конец файла");
    }
    const uint64_t data_size = file_size - h.data_start_;

    auto parsed = parse_json(text);
    if (!parsed) return fail("safetensors: битый JSON-заголовок: " + parsed.error());

    // Growing the containers and copying strings can throw; callers get an error result instead.
    try {
        if (parsed->is_object()) {
            h.entries_.reserve(parsed->size());
            for (const auto& [key, value] : parsed->items()) {
                if (key == kMetadataKey) continue;
                TensorEntry e;
                if (auto reason = build_entry(key, value, data_size, e)) return malformed(name, *reason);
                h.entries_.push_back(std::move(e));
            }
        }
        // This sort must come before the index is built, since by_name_ stores positions in the
        // final order. std::sort is not stable, so the name settles equal offsets, as with empty
        // tensors.
        std::sort(h.entries_.begin(), h.entries_.end(), [](const TensorEntry& a, const TensorEntry& b) {
            if (a.data_offsets.first != b.data_offsets.first) return a.data_offsets.first < b.data_offsets.first;
            return a.name < b.name;
        });
        h.by_name_.resize(h.entries_.size());
        for (size_t i = 0; i < h.by_name_.size(); ++i) h.by_name_[i] = i;
        // Only the positions are sorted, the entries stay put. With "b" at offset 0 and "a" at
        // offset 100, by_name_ becomes {1, 0}.
        std::sort(h.by_name_.begin(), h.by_name_.end(),
                  [&](size_t a, size_t b) { return h.entries_[a].name < h.entries_[b].name; });
    } catch (const std::exception& e) {
        return fail("safetensors: " + escape_controls(name) + ": " + e.what());
    }
    return h;
}

Result<SafetensorsHeader> read_header(const ByteSource& source) {
    const std::string& name = source.name();
    const uint64_t size = source.size();
    if (size < kHeaderLengthBytes) return malformed(name, "файл короче 8 байт");

    uint8_t prefix[kHeaderLengthBytes];
    if (auto st = source.read_at(0, prefix); !st) return std::unexpected(st.error());
    auto len = header_length(prefix, size, name);
    if (!len) return std::unexpected(len.error());

    std::string text;
    // The length is already bounded by the file size but may still be too large to allocate.
    try {
        text.resize(static_cast<size_t>(*len));
    } catch (const std::exception& e) {
        return fail("safetensors: " + escape_controls(name) + ": " + e.what());
    }
    std::span<uint8_t> dst(reinterpret_cast<uint8_t*>(text.data()), text.size());
    if (auto st = source.read_at(kHeaderLengthBytes, dst); !st) return std::unexpected(st.error());
    return parse_header(text, size, name);
}

bool header_unchanged(const ByteSource& source, const SafetensorsHeader& header) {
    // Besides sparing a read, this guarantees that the buffer below holds the 8 length bytes plus
    // exactly the header text. A default-constructed header, with data_start 0, fails here.
    if (source.size() != header.file_size() || header.data_start() != kHeaderLengthBytes + header.text().size()) {
        return false;
    }
    std::vector<uint8_t> now(static_cast<size_t>(header.data_start()));
    if (!source.read_at(0, now)) return false;
    for (size_t i = 0; i < kHeaderLengthBytes; ++i) {
        // Rebuilds each stored length byte from the text's size, the reverse of the loop in
        // header_length.
        if (now[i] != static_cast<uint8_t>(header.text().size() >> (8 * i))) return false;
    }
    // char may be signed, so without the cast bytes from 0x80 up, as in UTF-8 names, would compare
    // unequal.
    return std::equal(now.begin() + kHeaderLengthBytes, now.end(), header.text().begin(), header.text().end(),
                      [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

Result<SafetensorsReader> SafetensorsReader::open(std::unique_ptr<ByteSource> source) {
    // The header is read while source still owns the object; only afterwards is it moved into the
    // reader.
    auto header = read_header(*source);
    if (!header) return std::unexpected(header.error());
    return SafetensorsReader(std::move(source), std::move(*header));
}

Result<SafetensorsReader> SafetensorsReader::open(const std::string& path) {
    auto source = LocalFileSource::open(path);
    if (!source) return std::unexpected(source.error());
    return open(std::move(*source));
}

Status SafetensorsReader::read(const TensorEntry& e, uint64_t offset, std::span<uint8_t> dst) const {
    const uint64_t data_size = header_.file_size() - header_.data_start();
    const auto [begin, end] = e.data_offsets;
    // The entry comes from the caller, so its range is checked again. The order matters: each test
    // makes the next subtraction safe from wrapping, and no sum is formed that could overflow. For
    // offsets {100, 160} and offset 40, dst may hold up to 20 bytes.
    if (end < begin || end > data_size || offset > end - begin || dst.size() > end - begin - offset) {
        return fail("safetensors: чтение за пределами тензора " + escape_controls(e.name) + " в " +
                    escape_controls(path()));
    }
    return source_->read_at(header_.data_start() + begin + offset, dst);
}

}  // namespace kelvamoor
