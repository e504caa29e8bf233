/*
 * Decides which weight files make up a model and in what order, without opening any of them.
 * list_shards takes the index if it exists, else the single file, else a scan of the folder.
 * Presence alone picks the rule, so a broken index is an error and does not lead on to the next
 * one. Indexed names are ordered by a set and scanned ones by path_less.
 */
#include "model/shard_list.h"

#include <algorithm>
#include <set>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"

namespace kelvamoor {

namespace {

constexpr std::string_view kIndexFile = "model.safetensors.index.json";
constexpr std::string_view kSingleFile = "model.safetensors";

// Path components for ordering: a leading "/" becomes an empty first
// component (sorting before every name), empty components from repeated or
// trailing slashes are dropped, and so is "." anywhere but at the start.
std::vector<std::string_view> path_components(std::string_view path) {
    // "/a//./b/" becomes "", "a", "b", while "./a" keeps its leading "." and becomes ".", "a". The
    // parts are views into `path`, so they must not outlive it.
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') out.emplace_back();
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        // Taking the end of the path as a last slash puts pos one past the size, which ends the
        // loop.
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
        pos = slash + 1;
    }
    return out;
}

// The part after the last full stop; a name whose only full stop leads it
// has none.
bool has_safetensors_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    // A file named just ".safetensors" has its dot at 0 and is refused;
    // "model.safetensors.index.json" fails below because its extension is "json".
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "safetensors";
}

ShardLocation shard_location(const ModelFolder& folder, std::string name) {
    // The path must be built before the name is moved away.
    std::string path = folder.file_path(name);
    return {std::move(name), std::move(path)};
}

Result<std::vector<ShardLocation>> shards_from_index(const ModelFolder& folder) {
    auto text = folder.read_text(kIndexFile);
    if (!text) return std::unexpected(text.error());
    auto doc = parse_json(*text);
    if (!doc) return fail("битый index.json: " + doc.error());

    // Many tensors name the same file; the set keeps each name once and sorts them, which fixes
    // the reading order.
    std::set<std::string> files;
    if (doc->is_object()) {
        auto map = doc->find("weight_map");
        if (map != doc->end() && map->is_object()) {
            for (const auto& [tensor, file] : map->items()) {
                if (file.is_string()) files.insert(file.get<std::string>());
            }
        }
    }
    std::vector<ShardLocation> shards;
    shards.reserve(files.size());
    for (const auto& f : files) {
        // These names come from the index's content and are joined to the folder's path, so one
        // that leads outside refuses the whole index.
        if (has_unsafe_path_part(f)) {
            return fail("index.json ссылается на файл вне папки модели: " + escape_controls(f));
        }
        shards.push_back(shard_location(folder, f));
    }
    return shards;
}

Result<std::vector<ShardLocation>> shards_from_scan(const ModelFolder& folder) {
    auto names = folder.list();
    if (!names) return std::unexpected(names.error());
    std::vector<ShardLocation> shards;
    for (auto& name : *names) {
        if (has_safetensors_extension(name)) shards.push_back(shard_location(folder, std::move(name)));
    }
    // A directory listing has no dependable order. Sorting makes the result repeatable, which
    // matters because read_model takes the embedding rows from the first shard that has them.
    std::stable_sort(shards.begin(), shards.end(),
                     [](const ShardLocation& a, const ShardLocation& b) { return path_less(a.path, b.path); });
    if (shards.empty()) return fail("Не найдено ни одного .safetensors файла в " + folder.path());
    return shards;
}

}  // namespace

bool path_less(std::string_view a, std::string_view b) {
    auto ca = path_components(a);
    auto cb = path_components(b);
    // Comparing by component puts "a/b" before "a-b", since "a" is a prefix of "a-b"; plain bytes
    // would reverse them, as "-" sorts before "/".
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

Result<std::vector<ShardLocation>> list_shards(const ModelFolder& folder) {
    try {
        if (folder.is_regular_file(kIndexFile)) return shards_from_index(folder);
        if (folder.is_regular_file(kSingleFile)) return std::vector<ShardLocation>{shard_location(folder, std::string(kSingleFile))};
        return shards_from_scan(folder);
    } catch (const std::exception& e) {
        // Exceptions from the steps above become a failed Result, so callers have one kind of
        // error to check.
        return fail(e.what());
    }
}

}  // namespace kelvamoor
