#include "common/json.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"

namespace kelvamoor {

namespace {

// Depth of brackets outside strings; cheap, linear and enough to refuse
// pathological nesting before any recursion sees it.
bool too_deep(std::string_view text) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string describe(const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
}

}  // namespace

std::optional<std::string> nul_byte_fault(std::string_view text) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return "unexpected NUL byte at offset " + std::to_string(nul);
    }
    return std::nullopt;
}

std::expected<Json, std::string> parse_json(std::string_view text) {
    if (auto fault = nul_byte_fault(text)) return std::unexpected(*fault);
    if (too_deep(text)) {
        return std::unexpected("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(describe(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Result<std::string> read_text_file(const std::string& path) {
    // Non-blocking open, so a pipe under a model file's name cannot hang
    // the run; only plain files are read.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(errno);
    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail_os(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail_os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail_os(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
    return out;
}

std::optional<double> json_number(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return std::nullopt;
}

}  // namespace kelvamoor
