// Fuzzes the tokenizer import and the wording of its notes. The input is a
// selector byte (the embedding row count, and the engine profile) and then
// tokenizer.json, tokenizer_config.json, special_tokens_map.json,
// generation_config.json and chat_template.jinja separated by the byte
// 0x1E, which never occurs in valid JSON. A missing part is a missing file.
#include "fuzz_common.h"
#include "gguf_writer/gguf_writer.h"
#include "main/reporter.h"
#include "model/model.h"
#include "support/vector_sink.h"
#include "vocab/vocab.h"

#include <array>
#include <optional>

using namespace kelvamoor;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kfuzz::quiet_program_output(argc, argv);
    return 0;
}

namespace {

constexpr std::array<const char*, 5> kFiles = {"tokenizer.json", "tokenizer_config.json",
                                               "special_tokens_map.json", "generation_config.json",
                                               "chat_template.jinja"};
// Row counts around the interesting edges, kept small so one run stays fast.
constexpr std::array<uint64_t, 7> kRows = {0, 1, 2, 3, 8, 300, 4100};

// Gives null both when the key is absent and when its value holds a type other than T, so a record
// of the wrong type looks missing to the checks. The pointer leads into `records`, which must
// outlive it.
template <typename T>
const T* value_of(const std::vector<GgufKv>& records, std::string_view key) {
    for (const auto& kv : records) {
        if (kv.key == key) return std::get_if<T>(&kv.value.value);
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    std::optional<uint64_t> rows;
    // Bit 3 decides whether there is a row count at all, and the whole byte picks which: 0x08
    // gives 8 % 7 = 1, so one row; 0x0E gives index 0, a count of zero, which is not the same as
    // none.
    if (selector & 0x08) rows = kRows[selector % kRows.size()];
    const bool engine = selector & 0x10;

    // Splitting gives at least one part, so tokenizer.json is written even for a lone selector
    // byte, then empty. Parts after the fifth are ignored.
    auto parts = kfuzz::split(kfuzz::as_text(data + 1, size - 1), '\x1e');
    for (size_t i = 0; i < kFiles.size(); ++i) {
        const std::string path = kfuzz::scratch() / kFiles[i];
        // The scratch folder lasts for the whole process, so a file left by an earlier input must
        // go, or this result would depend on it.
        if (i < parts.size()) kfuzz::write_file(path, parts[i]);
        else kfuzz::remove_file(path);
    }

    auto got = tokenizer_records(read_tokenizer_files(LocalFolder(kfuzz::scratch().path())),
                                 kfuzz::scratch().path(), rows, engine ? Profile::Engine : Profile::Exact);
    const std::vector<GgufKv>& records = got.records;
    for (const auto& note : got.notes) KFUZZ_CHECK(vocab_note_text(note).ends_with("\n"));

    const auto* tokens = value_of<std::vector<std::string>>(records, "tokenizer.ggml.tokens");
    const auto* types = value_of<std::vector<int32_t>>(records, "tokenizer.ggml.token_type");
    KFUZZ_CHECK((tokens == nullptr) == (types == nullptr));
    // Without a token list nothing else may be recorded either.
    if (!tokens) {
        KFUZZ_CHECK(records.empty());
        return 0;
    }
    KFUZZ_CHECK(tokens->size() == types->size());
    for (int32_t t : *types) KFUZZ_CHECK(t == 1 || t == 3 || (engine && (t == 2 || t == 4 || t == 6)));
    if (const auto* scores = value_of<std::vector<float>>(records, "tokenizer.ggml.scores")) {
        KFUZZ_CHECK(engine && scores->size() == tokens->size());
        // Written as `<=` so that a NaN score fails too.
        for (float s : *scores) KFUZZ_CHECK(s <= 0.0f);
    }
    if (!engine) {
        KFUZZ_CHECK(!value_of<std::string>(records, "tokenizer.ggml.pre"));
        KFUZZ_CHECK(!value_of<std::string>(records, "tokenizer.chat_template"));
    }
    // The list may be longer than the row count but not shorter: 300 rows need at least 300
    // tokens.
    if (rows && *rows > 0) KFUZZ_CHECK(tokens->size() >= *rows);
    for (const char* key : {"tokenizer.ggml.bos_token_id", "tokenizer.ggml.eos_token_id",
                            "tokenizer.ggml.unknown_token_id", "tokenizer.ggml.padding_token_id"}) {
        // Ids index the token list, so with 300 tokens the highest allowed is 299.
        if (const auto* id = value_of<uint32_t>(records, key)) KFUZZ_CHECK(*id < tokens->size());
    }
    ktest::VectorSink sink;
    const GgufLayout layout(records, {});
    write_header(layout, sink);
    KFUZZ_CHECK(sink.data.size() == layout.header_size());
    return 0;
}
