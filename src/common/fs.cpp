#include "common/fs.h"

#include <cerrno>
#include <sys/stat.h>

namespace kelvamoor {

std::string path_join(std::string_view dir, std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::optional<std::string> path_parent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

bool has_unsafe_path_part(std::string_view name) {
    if (!name.empty() && name.front() == '/') return true;
    if (name.find('\0') != std::string_view::npos) return true;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string_view::npos) slash = name.size();
        if (name.substr(pos, slash - pos) == "..") return true;
        pos = slash + 1;
    }
    return false;
}

bool is_regular_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status create_dirs(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == EEXIST || err == EISDIR) {
        if (is_directory(path)) return {};
        return fail_os(EEXIST);
    }
    if (err != ENOENT) {
        if (is_directory(path)) return {};
        return fail_os(err);
    }
    auto parent = path_parent(path);
    if (!parent || parent->empty() || *parent == path) return fail_os(err);
    if (auto st = create_dirs(*parent); !st) return st;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
    if (is_directory(path)) return {};
    return fail_os(err);
}

}  // namespace kelvamoor
