#include "hf_downloader/hf_downloader.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "common/console.h"
#include "common/fs.h"
#include "common/text.h"
#include "hf_downloader/download.h"
#include "hf_downloader/listing.h"

namespace kelvamoor {

namespace {

// The cache's test for a file already there: a regular file that is not empty.
Result<bool> in_cache(const std::string& target) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) return S_ISREG(st.st_mode) && st.st_size > 0;
    if (errno != ENOENT) return fail_os(errno);
    return false;
}

}  // namespace

bool is_weight_file(std::string_view name) { return unicode_lower(name).ends_with(".safetensors"); }

Result<RepoFiles> prepare_repo(const std::string& repo_id, const std::optional<std::string>& cache_dir,
                               WeightFiles weights) {
    auto folder = repo_folder_name(repo_id);
    if (!folder) return std::unexpected(folder.error());
    RepoFiles repo;
    repo.folder = path_join(cache_root(cache_dir, std::getenv("HOME")), *folder);
    if (hub_offline()) {
        // No request at all: the cache folder is converted as it is.
        if (!is_directory(repo.folder)) {
            return fail("HF_HUB_OFFLINE: в кэше нет папки репозитория " + repo_id + ": " + repo.folder);
        }
        repo.offline = true;
        return repo;
    }
    const auto token = hub_token();
    if (!token) return std::unexpected(token.error());
    const TransferOptions options = transfer_options_from_env();
    auto files = list_repo_files(repo_id, *token, options);
    if (!files) return std::unexpected(files.error());

    if (auto st = create_dirs(repo.folder); !st) return std::unexpected(st.error());
    const std::string base = hub_base_url();
    for (const auto& name : *files) {
        const std::string target = path_join(repo.folder, name);
        const bool remote = weights == WeightFiles::LeaveRemote && is_weight_file(name);
        if (auto parent = path_parent(target); parent && !parent->empty() && !remote) {
            if (auto st = create_dirs(*parent); !st) return std::unexpected(st.error());
        }
        auto cached = in_cache(target);
        if (!cached) return std::unexpected(cached.error());
        if (*cached) {
            print_out("[kelvamoor] Уже скачано: " + name + "\n");
            continue;
        }
        HubFile file{file_url(base, repo_id, name), *token, name};
        if (remote) {
            print_out("[kelvamoor] Читаю по сети при конвертации, без записи на диск: " + name + "\n");
            repo.remote.push_back(std::move(file));
            continue;
        }
        print_out("[kelvamoor] Скачивание " + name + "...\n");
        if (auto st = download_file(file, target, options); !st) {
            return std::unexpected(st.error());
        }
    }
    return repo;
}

Result<std::string> download_repo(const std::string& repo_id, const std::optional<std::string>& cache_dir) {
    auto repo = prepare_repo(repo_id, cache_dir, WeightFiles::Download);
    if (!repo) return std::unexpected(repo.error());
    return std::move(repo->folder);
}

}  // namespace kelvamoor
