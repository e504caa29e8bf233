// Fuzzes the safetensors reader: the 8-byte length, the JSON header and the
// tensor table. Every entry's bytes are read and decoded, so a byte range
// that leaves the file shows up as a crash or a failed check; the file
// is then listed again as the one shard of a model folder.
#include <vector>

#include "fuzz_common.h"
#include "quantize/element_decode.h"
#include "safetensors/safetensors.h"
#include "model/model.h"
#include "plan/plan.h"
#include "support/quiet.h"

using namespace kelvamoor;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kfuzz::quiet_program_output(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kfuzz::scratch() / "model.safetensors";
    kfuzz::write_file(path, kfuzz::as_text(data, size));

    auto file = SafetensorsReader::open(path);
    if (!file) {
        KFUZZ_CHECK(!file.error().message.empty());
        return 0;
    }
    KFUZZ_CHECK(file->data_start() >= 8 && file->data_start() <= size);
    const auto& entries = file->entries();

    uint64_t previous_begin = 0;
    std::vector<uint8_t> bytes;
    for (const TensorEntry& e : entries) {
        KFUZZ_CHECK(file->find(e.name) == &e);
        KFUZZ_CHECK(e.data_offsets.first >= previous_begin);
        previous_begin = e.data_offsets.first;

        KFUZZ_CHECK(file->data_start() + e.data_offsets.second <= size);
        bytes.assign(e.nbytes(), 0);
        KFUZZ_CHECK(file->read(e, 0, bytes).has_value());
        // The bytes must be those of the input at the entry's place.
        if (!bytes.empty()) {
            KFUZZ_CHECK(std::memcmp(bytes.data(), data + file->data_start() + e.data_offsets.first,
                                    bytes.size()) == 0);
        }
        if (auto t = parse_dtype(e.dtype)) {
            std::vector<float> values(bytes.size() / dtype_size(*t));
            decode_elements(*t, bytes.data(), values);
        }
    }

    // The same file as the single shard of a model folder.
    kfuzz::write_file(kfuzz::scratch() / "config.json",
                      R"({"architectures":["Qwen3ForCausalLM"],"num_hidden_layers":1,"hidden_size":64,)"
                      R"("num_attention_heads":4,"num_key_value_heads":2})");
    auto model = read_model(LocalFolder(kfuzz::scratch().path()), ktest::quiet());
    KFUZZ_CHECK(model.has_value());
    auto plan = plan_conversion(std::move(*model), {QuantType::Q4_0});
    KFUZZ_CHECK(plan.has_value() && plan->tensors.size() == entries.size());
    return 0;
}
