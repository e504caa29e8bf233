/*
 * Reads a model folder into a Model through the ModelFolder interface, so the same steps serve any
 * kind of folder. read_model works from the configuration to the shard headers and then the
 * tokenizer files, and the other functions each do one of those steps. Faults in the configuration
 * or shard list are returned at once, tokenizer faults leave a file absent, and a shard fault is
 * either returned or stored, depending on whether the embedding has been found.
 */
#include "model/model.h"

#include <array>
#include <string_view>

#include "arch_handlers/arch_registry.h"

namespace kelvamoor {

namespace {

constexpr std::string_view kConfigFile = "config.json";

// Compared with the end of a tensor's name, so "model.embed_tokens.weight" matches the first one.
constexpr std::array<std::string_view, 4> kEmbeddingSuffixes = {
    "embed_tokens.weight", "wte.weight", "tok_embeddings.weight", "word_embeddings.weight"};

// Entry order decides, not suffix order: the first entry that matches any suffix wins. A shape of
// {32000, 4096} gives 32000.
std::optional<uint64_t> embedding_rows_of(const SafetensorsHeader& header) {
    for (const TensorEntry& e : header.entries()) {
        // A matching tensor without dimensions has no row count to give.
        if (e.shape.empty()) continue;
        for (auto suffix : kEmbeddingSuffixes) {
            if (e.name.ends_with(suffix)) return e.shape.front();
        }
    }
    return std::nullopt;
}

// Drops the error, so a missing file and an unreadable one look the same to the caller.
std::optional<std::string> text_or_nothing(const ModelFolder& folder, std::string_view name) {
    auto text = folder.read_text(name);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

Result<SafetensorsHeader> read_shard_header(const ModelFolder& folder, const ShardLocation& shard) {
    auto source = folder.open(shard.name);
    if (!source) return std::unexpected(source.error());
    return read_header(**source);
}

Result<HfConfig> load_config(const ModelFolder& folder) {
    // Checked first so that a missing file gets its own message, while one that exists but cannot
    // be read reports the error of read_text.
    if (!folder.is_regular_file(kConfigFile)) return fail("Не найден config.json в " + folder.path());
    auto text = folder.read_text(kConfigFile);
    if (!text) return std::unexpected(text.error());
    return HfConfig::parse(*text);
}

TokenizerFiles read_tokenizer_files(const ModelFolder& folder) {
    // Filled by position, so the order here must follow the declaration of TokenizerFiles.
    TokenizerFiles files{std::nullopt, text_or_nothing(folder, kTokenizerConfigFile),
                         text_or_nothing(folder, kSpecialTokensMapFile), std::nullopt,
                         text_or_nothing(folder, kGenerationConfigFile), text_or_nothing(folder, kChatTemplateFile)};
    auto text = folder.read_text(kTokenizerFile);
    if (text) files.tokenizer = std::move(*text);
    else if (folder.is_regular_file(kTokenizerFile)) files.tokenizer_unread = text.error().message;
    return files;
}

Result<Model> read_model(const ModelFolder& folder, ReadListener& listener) {
    Model m;
    m.folder = folder.path();
    auto config = load_config(folder);
    if (!config) return std::unexpected(config.error());
    m.config = std::move(*config);
    auto arch = detect_architecture(m.config);
    if (!arch) return std::unexpected(arch.error());
    m.arch = std::move(*arch);
    listener.family_detected(m.arch);
    auto layers = m.config.num_layers();
    if (!layers) return std::unexpected(layers.error());
    m.layer_count = *layers;

    auto files = list_shards(folder);
    if (!files) return std::unexpected(files.error());
    for (auto& location : *files) {
        auto header = read_shard_header(folder, location);
        if (!header) {
            // Before the embedding is found, a shard fault ends the reading.
            if (!m.embedding_rows) return std::unexpected(header.error());
            // With three shards, the embedding in the first and a fault in the second, the list
            // ends as one shard and one error, and the third is never opened. read_model still
            // succeeds, so a caller must check each entry before using it.
            m.shards.push_back(std::unexpected(header.error()));
            break;
        }
        // Must come before the header is moved into the list below. If no shard has a matching
        // tensor, this stays empty and the reading still succeeds.
        if (!m.embedding_rows) m.embedding_rows = embedding_rows_of(*header);
        m.shards.push_back(ModelShard{std::move(location), std::move(*header)});
    }
    m.tokenizer = read_tokenizer_files(folder);
    return m;
}

}  // namespace kelvamoor
