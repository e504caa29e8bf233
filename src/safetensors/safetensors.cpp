#include "safetensors/safetensors.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.h"

namespace kelvamoor {

namespace {

constexpr std::string_view kMetadataKey = "__metadata__";

std::unexpected<RunError> malformed(const std::string& path, const std::string& reason) {
    return fail("safetensors: повреждённый файл " + path + ": " + reason);
}

uint64_t read_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Builds one entry from its header value; returns the reason when the value
// is structurally unusable.
std::optional<std::string> build_entry(const std::string& name, const Json& v, uint64_t data_size,
                                       TensorEntry& out) {
    if (!v.is_object()) return "описание тензора " + name + " не является объектом";
    out.name = name;

    out.dtype = "F32";
    if (auto it = v.find("dtype"); it != v.end() && it->is_string()) out.dtype = it->get<std::string>();

    if (auto it = v.find("shape"); it != v.end() && it->is_array()) {
        out.shape.reserve(it->size());
        for (const Json& d : *it) {
            auto dim = json_u64(d);
            if (!dim) return "у тензора " + name + " в shape не неотрицательное целое";
            out.shape.push_back(*dim);
        }
    }

    auto it = v.find("data_offsets");
    if (it == v.end() || !it->is_array() || it->size() < 2) {
        return "у тензора " + name + " нет data_offsets из двух чисел";
    }
    auto begin = json_u64((*it)[0]);
    auto end = json_u64((*it)[1]);
    if (!begin || !end) return "у тензора " + name + " в data_offsets не неотрицательное целое";
    if (*end < *begin) return "у тензора " + name + " конец данных раньше начала";
    if (*end > data_size) return "данные тензора " + name + " выходят за конец файла";
    out.data_offsets = {*begin, *end};
    return std::nullopt;
}

}  // namespace

Result<SafetensorsFile> SafetensorsFile::open(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(errno);

    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail_os(err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail_os(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("safetensors: " + path + " не является обычным файлом");
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < 8) {
        ::close(fd);
        return malformed(path, "файл короче 8 байт");
    }

    void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        int map_err = errno;
        ::close(fd);
        return fail_os(map_err);
    }

    // From here the mapping and the descriptor belong to the object and are
    // released with it. The descriptor serves bulk reads of tensor data.
    SafetensorsFile file;
    file.fd_ = fd;
    file.path_ = path;
    file.map_ = static_cast<const uint8_t*>(m);
    file.map_size_ = size;

    const uint64_t header_len = read_le64(file.map_);
    if (header_len > size - 8) {
        return malformed(path, "длина заголовка " + std::to_string(header_len) + " выходит за конец файла");
    }
    file.data_start_ = 8 + header_len;
    const uint64_t data_size = size - file.data_start_;

    std::string_view header(reinterpret_cast<const char*>(file.map_ + 8), header_len);
    auto parsed = parse_json(header);
    if (!parsed) return fail("safetensors: битый JSON-заголовок: " + parsed.error());

    try {
        if (parsed->is_object()) {
            file.entries_.reserve(parsed->size());
            for (const auto& [key, value] : parsed->items()) {
                if (key == kMetadataKey) continue;
                TensorEntry e;
                if (auto reason = build_entry(key, value, data_size, e)) return malformed(path, *reason);
                file.entries_.push_back(std::move(e));
            }
        }
        std::sort(file.entries_.begin(), file.entries_.end(), [](const TensorEntry& a, const TensorEntry& b) {
            if (a.data_offsets.first != b.data_offsets.first) return a.data_offsets.first < b.data_offsets.first;
            return a.name < b.name;
        });
        // The keys view the names inside entries_, which never moves again.
        file.index_.reserve(file.entries_.size());
        for (size_t i = 0; i < file.entries_.size(); ++i) file.index_.emplace(file.entries_[i].name, i);
    } catch (const std::exception& e) {
        return fail("safetensors: " + path + ": " + e.what());
    }
    return file;
}

SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      data_start_(other.data_start_),
      entries_(std::move(other.entries_)),
      index_(std::move(other.index_)) {}

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
    if (this != &other) {
        if (map_) ::munmap(const_cast<uint8_t*>(map_), map_size_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        map_ = std::exchange(other.map_, nullptr);
        map_size_ = std::exchange(other.map_size_, 0);
        data_start_ = other.data_start_;
        entries_ = std::move(other.entries_);
        index_ = std::move(other.index_);
    }
    return *this;
}

SafetensorsFile::~SafetensorsFile() {
    if (map_) ::munmap(const_cast<uint8_t*>(map_), map_size_);
    if (fd_ >= 0) ::close(fd_);
}

Status SafetensorsFile::read(const TensorEntry& e, uint64_t offset, std::span<uint8_t> dst) const {
    const uint64_t data_size = map_size_ - std::min(map_size_, data_start_);
    const auto [begin, end] = e.data_offsets;
    if (fd_ < 0 || end < begin || end > data_size || offset > end - begin || dst.size() > end - begin - offset) {
        return fail("safetensors: чтение за пределами тензора " + e.name + " в " + path_);
    }
    uint64_t pos = data_start_ + begin + offset;
    size_t done = 0;
    while (done < dst.size()) {
        ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done, static_cast<off_t>(pos + done));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail_os(errno);
        }
        // The file was checked at open; running short means it shrank since.
        if (n == 0) return fail("файл " + path_ + " изменился во время конвертации");
        done += static_cast<size_t>(n);
    }
    return {};
}

std::vector<std::string> SafetensorsFile::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.name);
    return out;
}

const TensorEntry* SafetensorsFile::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

std::span<const uint8_t> SafetensorsFile::bytes(const TensorEntry& e) const {
    // Entries of this file are checked at open; an entry from elsewhere that
    // does not fit this mapping gets nothing rather than foreign memory.
    const uint64_t data_size = map_size_ - std::min(map_size_, data_start_);
    const auto [begin, end] = e.data_offsets;
    if (!map_ || end < begin || end > data_size) return {};
    return {map_ + data_start_ + begin, static_cast<size_t>(end - begin)};
}

}  // namespace kelvamoor
