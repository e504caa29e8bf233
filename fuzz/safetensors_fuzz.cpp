// Fuzzes the safetensors reader: the 8-byte length, the JSON header and the
// tensor table. Every entry's bytes are read and decoded, so a byte range
// that leaves the mapping shows up as a crash or a failed check; the file
// is then listed again as the one shard of a model folder.
#include <vector>

#include "fuzz_common.h"
#include "safetensors/element_decode.h"
#include "safetensors/safetensors.h"
#include "tensor_source/tensor_source.h"

using namespace kelvamoor;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kfuzz::quiet_program_output(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kfuzz::scratch() / "model.safetensors";
    kfuzz::write_file(path, kfuzz::as_text(data, size));

    auto file = SafetensorsFile::open(path);
    if (!file) {
        KFUZZ_CHECK(!file.error().message.empty());
        return 0;
    }
    KFUZZ_CHECK(file->data_start() >= 8 && file->data_start() <= size);
    const auto names = file->names();
    KFUZZ_CHECK(names.size() == file->entries().size());

    uint64_t previous_begin = 0;
    for (const auto& name : names) {
        const TensorEntry* e = file->find(name);
        KFUZZ_CHECK(e != nullptr && e->name == name);
        KFUZZ_CHECK(e->data_offsets.first >= previous_begin);
        previous_begin = e->data_offsets.first;

        auto bytes = file->bytes(name);
        KFUZZ_CHECK(bytes.size() == e->nbytes());
        KFUZZ_CHECK(file->data_start() + e->data_offsets.second <= size);
        // The bytes must be those of the input at the entry's place.
        if (!bytes.empty()) {
            KFUZZ_CHECK(std::memcmp(bytes.data(), data + file->data_start() + e->data_offsets.first,
                                    bytes.size()) == 0);
        }
        if (auto t = parse_dtype(e->dtype)) {
            std::vector<float> values(bytes.size() / dtype_size(*t));
            decode_elements(*t, bytes.data(), values);
        }
    }

    // The same file as the single shard of a model folder.
    auto rows = TensorSource::embedding_rows(kfuzz::scratch().path());
    auto groups = TensorSource::tensor_groups(kfuzz::scratch().path());
    KFUZZ_CHECK(rows.has_value() && groups.has_value());
    KFUZZ_CHECK(groups->total == names.size());
    return 0;
}
