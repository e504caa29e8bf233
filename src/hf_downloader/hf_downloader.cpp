#include "hf_downloader/hf_downloader.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "common/console.h"
#include "common/fs.h"
#include "hf_downloader/download.h"
#include "hf_downloader/listing.h"

namespace kelvamoor {

Result<std::string> download_repo(const std::string& repo_id, const std::optional<std::string>& cache_dir) {
    auto folder = repo_folder_name(repo_id);
    if (!folder) return std::unexpected(folder.error());
    const std::string repo_dir = path_join(cache_root(cache_dir, std::getenv("HOME")), *folder);
    if (hub_offline()) {
        // No request at all: the cache folder is converted as it is.
        if (!is_directory(repo_dir)) {
            return fail("HF_HUB_OFFLINE: в кэше нет папки репозитория " + repo_id + ": " + repo_dir);
        }
        return repo_dir;
    }
    const auto token = hub_token();
    if (!token) return std::unexpected(token.error());
    const TransferOptions options = transfer_options_from_env();
    auto files = list_repo_files(repo_id, *token, options);
    if (!files) return std::unexpected(files.error());

    if (auto st = create_dirs(repo_dir); !st) return std::unexpected(st.error());
    const std::string base = hub_base_url();
    for (const auto& name : *files) {
        const std::string target = path_join(repo_dir, name);
        if (auto parent = path_parent(target); parent && !parent->empty()) {
            if (auto st = create_dirs(*parent); !st) return std::unexpected(st.error());
        }
        struct stat st{};
        if (::stat(target.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && st.st_size > 0) {
                print_out("[kelvamoor] Уже скачано: " + name + "\n");
                continue;
            }
        } else if (errno != ENOENT) {
            return fail_os(errno);
        }
        print_out("[kelvamoor] Скачивание " + name + "...\n");
        const HubFile file{file_url(base, repo_id, name), *token, name};
        if (auto st = download_file(file, target, options); !st) {
            return std::unexpected(st.error());
        }
    }
    return repo_dir;
}

}  // namespace kelvamoor
