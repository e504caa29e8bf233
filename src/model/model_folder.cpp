/*
 * Serves a model's files from a local directory by joining each name to the folder's path and
 * passing it to the file helpers; only the listing walks the directory itself.
 */
#include "model/model_folder.h"

#include <cerrno>
#include <dirent.h>

#include "common/fs.h"

namespace kelvamoor {

std::string ModelFolder::file_path(std::string_view name) const { return path_join(path(), name); }

bool LocalFolder::is_regular_file(std::string_view name) const {
    // The qualification is needed: a bare call would find this member again and recurse without
    // end.
    return kelvamoor::is_regular_file(file_path(name));
}

Result<std::string> LocalFolder::read_text(std::string_view name) const { return read_text_file(file_path(name)); }

Result<std::vector<std::string>> LocalFolder::list() const {
    DIR* dir = ::opendir(path_.c_str());
    if (!dir) return fail_os(errno);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* ent = ::readdir(dir);
        if (!ent) break;  // end of the folder or a read error: keep what we have
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        // The name is copied because the next readdir may overwrite the entry it points into.
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

Result<std::unique_ptr<ByteSource>> LocalFolder::open(std::string_view name) const {
    auto source = LocalFileSource::open(file_path(name));
    if (!source) return std::unexpected(source.error());
    return std::unique_ptr<ByteSource>(std::move(*source));
}

}  // namespace kelvamoor
