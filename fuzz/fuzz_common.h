// Shared pieces of the fuzz targets: a quiet program, a scratch folder per
// process, and the checks that turn a broken promise into a crash report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kfuzz {

// The program prints warnings for nearly every odd input. libFuzzer's
// -close_fd_mask=3 points descriptors 1 and 2 at /dev/null and keeps its
// own output and the sanitizer reports on a duplicate of standard error,
// so the run stays fast without hiding a crash. Added unless the command
// line already chooses.
inline void quiet_program_output(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        if (std::string_view((*argv)[i]).starts_with("-close_fd_mask=")) return;
    }
    static std::vector<char*> args;
    static char flag[] = "-close_fd_mask=3";
    args.assign(*argv, *argv + *argc);
    // Flags must come before the corpus folders, right after the program.
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

// A private folder for the files a target writes; removed at exit.
class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/kelvamoor-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

inline ScratchDir& scratch() {
    static ScratchDir dir;
    return dir;
}

// Replaces the file's content; the harness cannot go on without it.
inline void write_file(const std::string& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

inline void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// A property every result must have; a false one is a finding.
#define KFUZZ_CHECK(cond)                                                              \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Pieces of the input between the separator bytes.
inline std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        size_t at = text.find(sep, pos);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(pos));
            return out;
        }
        out.push_back(text.substr(pos, at - pos));
        pos = at + 1;
    }
}

// The checks' own idea of a relative name that steps out of its folder: a
// ".." among its path elements, as the standard library splits them.
// Written apart from the program's rule, so that the two check each other.
inline bool has_parent_element(std::string_view name) {
    for (const auto& part : std::filesystem::path(std::string(name))) {
        if (part == "..") return true;
    }
    return false;
}

}  // namespace kfuzz
