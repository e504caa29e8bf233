// Fuzzes model.safetensors.index.json through the shard listing: whatever
// the document says, every shard path must stay inside the model folder.
#include "fuzz_common.h"
#include "model/shard_list.h"

using namespace kelvamoor;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kfuzz::quiet_program_output(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = kfuzz::scratch().path();
    // Each input overwrites the same index in the per-process scratch folder, so nothing from the
    // previous input is left in it.
    kfuzz::write_file(kfuzz::scratch() / "model.safetensors.index.json", kfuzz::as_text(data, size));

    auto shards = list_shards(LocalFolder(dir));
    if (!shards) {
        KFUZZ_CHECK(!shards.error().message.empty());
        return 0;
    }
    std::vector<std::string> paths;
    for (const auto& s : *shards) paths.push_back(s.path);
    // The trailing slash matters: without it a sibling such as dir + "2/x" would pass the prefix
    // check.
    const std::string prefix = dir + "/";
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& p = paths[i];
        KFUZZ_CHECK(p.starts_with(prefix));
        // The prefix alone would accept dir + "/../x", so the remainder is searched for "..".
        KFUZZ_CHECK(!kfuzz::has_parent_element(std::string_view(p).substr(prefix.size())));
        // Strictly less, so the list is sorted and names no shard twice.
        if (i > 0) KFUZZ_CHECK(paths[i - 1] < p);
    }
    return 0;
}
