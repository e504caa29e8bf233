/*
 * Finds the safetensors shards of a model folder and reads their entries, either to get the
 * embedding row count or to group the tensors by shard. Both of those jobs start from the same
 * shard list, open its files in turn and give up at the first one that fails to open. The list
 * comes from the index file if there is one, else from the single model file, else from a scan of
 * the folder. Failures travel as error results, and nothing is kept between calls.
 */
#include "tensor_source/tensor_source.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <set>
#include <string_view>

#include "common/fs.h"
#include "common/json.h"

namespace kelvamoor {

namespace {

constexpr std::string_view kIndexFile = "model.safetensors.index.json";
constexpr std::string_view kSingleFile = "model.safetensors";

// Compared with the end of a tensor name, so whatever prefix a checkpoint puts in front does not
// matter.
constexpr std::array<std::string_view, 4> kEmbeddingSuffixes = {
    "embed_tokens.weight", "wte.weight", "tok_embeddings.weight", "word_embeddings.weight"};

// Path components for ordering: a leading "/" becomes an empty first
// component (sorting before every name), empty components from repeated or
// trailing slashes are dropped, and so is "." anywhere but at the start.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') out.emplace_back();
    size_t pos = 0;
    // "/a//b/" gives "", "a", "b", and "./a/./b" gives ".", "a", "b". The last part sets `pos` to
    // size + 1, which ends the loop.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
        pos = slash + 1;
    }
    return out;
}

// Comparing by component puts "a/b" before "a-b/c", because "a" is a prefix of "a-b"; plain byte
// order would reverse them, as '-' sorts before '/'. Different spellings such as "a//b" and "a/b"
// compare equal.
bool path_less(std::string_view a, std::string_view b) {
    auto ca = path_components(a);
    auto cb = path_components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

// The part after the last full stop; a name whose only full stop leads it
// has none.
bool has_safetensors_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "safetensors";
}

Result<std::vector<std::string>> shards_from_index(const std::string& model_dir, const std::string& index_path) {
    auto text = read_text_file(index_path);
    if (!text) return std::unexpected(text.error());
    auto doc = parse_json(*text);
    if (!doc) return fail("битый index.json: " + doc.error());

    // The map names a file once per tensor; the set keeps each file once, in byte order. Without a
    // `weight_map` object the list ends up empty, which is not an error here.
    std::set<std::string> files;
    if (doc->is_object()) {
        auto map = doc->find("weight_map");
        if (map != doc->end() && map->is_object()) {
            for (const auto& [tensor, file] : map->items()) {
                if (file.is_string()) files.insert(file.get<std::string>());
            }
        }
    }
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto& f : files) {
        // Checked before the name is joined to the folder; a single bad name rejects the whole
        // index.
        if (has_unsafe_path_part(f)) return fail("index.json ссылается на файл вне папки модели: " + f);
        paths.push_back(path_join(model_dir, f));
    }
    return paths;
}

Result<std::vector<std::string>> shards_from_scan(const std::string& model_dir) {
    DIR* dir = ::opendir(model_dir.c_str());
    if (!dir) return fail_os(errno);
    std::vector<std::string> paths;
    for (;;) {
        errno = 0;
        const dirent* ent = ::readdir(dir);
        if (!ent) break;  // end of the folder or a read error: keep what we have
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        if (has_safetensors_extension(name)) paths.push_back(path_join(model_dir, name));
    }
    ::closedir(dir);
    // readdir promises no order, so sorting makes the list repeatable.
    std::stable_sort(paths.begin(), paths.end(),
                     [](const std::string& a, const std::string& b) { return path_less(a, b); });
    if (paths.empty()) return fail("Не найдено ни одного .safetensors файла в " + model_dir);
    return paths;
}

}  // namespace

Result<std::vector<std::string>> TensorSource::shard_paths(const std::string& model_dir) {
    try {
        const std::string index_path = path_join(model_dir, kIndexFile);
        // An index that exists decides the outcome: if it cannot be read or parsed, its error is
        // returned and the other two ways are not tried.
        if (is_regular_file(index_path)) return shards_from_index(model_dir, index_path);
        std::string single = path_join(model_dir, kSingleFile);
        if (is_regular_file(single)) return std::vector<std::string>{std::move(single)};
        return shards_from_scan(model_dir);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// The first match in shard order, then entry order, wins, and later shards are not opened: a shape
// of [32000, 4096] gives 32000. No match is a success holding an empty optional, which callers
// must tell apart from an error.
Result<std::optional<uint64_t>> TensorSource::embedding_rows(const std::string& model_dir) {
    auto shards = shard_paths(model_dir);
    if (!shards) return std::unexpected(shards.error());
    for (const auto& path : *shards) {
        auto file = SafetensorsFile::open(path);
        if (!file) return std::unexpected(file.error());
        for (const TensorEntry& e : file->entries()) {
            // A matching tensor without dimensions has no row count to give.
            if (e.shape.empty()) continue;
            for (auto suffix : kEmbeddingSuffixes) {
                if (e.name.ends_with(suffix)) return std::optional<uint64_t>(e.shape.front());
            }
        }
    }
    return std::optional<uint64_t>();
}

Result<TensorGroups> TensorSource::tensor_groups(const std::string& model_dir) {
    auto shards = shard_paths(model_dir);
    if (!shards) return std::unexpected(shards.error());
    TensorGroups out;
    try {
        for (const auto& path : *shards) {
            auto file = SafetensorsFile::open(path);
            if (!file) return std::unexpected(file.error());
            const auto& entries = file->entries();
            out.total += entries.size();
            if (entries.empty()) continue;
            // Paths are compared as exact strings, so a repeated path extends its existing group
            // instead of starting a second one.
            auto same = std::find_if(out.groups.begin(), out.groups.end(),
                                     [&](const TensorGroup& g) { return g.shard_path == path; });
            if (same == out.groups.end()) {
                out.groups.push_back(TensorGroup{path, entries});
            } else {
                same->tensors.insert(same->tensors.end(), entries.begin(), entries.end());
            }
        }
        // Shards from an index arrive in byte order of their names, which can differ from
        // component order, so the groups are sorted here.
        std::stable_sort(out.groups.begin(), out.groups.end(), [](const TensorGroup& a, const TensorGroup& b) {
            return path_less(a.shard_path, b.shard_path);
        });
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return out;
}

}  // namespace kelvamoor
