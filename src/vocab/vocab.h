// Tokenizer files to the "tokenizer.ggml.*" records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/types.h"
#include "gguf_writer/gguf_writer.h"

namespace kelvamoor {

inline constexpr std::string_view kTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kTokenizerConfigFile = "tokenizer_config.json";
inline constexpr std::string_view kSpecialTokensMapFile = "special_tokens_map.json";
inline constexpr std::string_view kGenerationConfigFile = "generation_config.json";
inline constexpr std::string_view kChatTemplateFile = "chat_template.jinja";

// The tokenizer files' texts; a file that is missing or unreadable is
// absent.
struct TokenizerFiles {
    std::optional<std::string> tokenizer;
    std::optional<std::string> tokenizer_config;
    std::optional<std::string> special_tokens_map;
    // Why tokenizer.json, there as a file, could not be read.
    std::optional<std::string> tokenizer_unread;
    // Used by the engine profile only: generation_config.json (the
    // end-of-sequence id) and chat_template.jinja.
    std::optional<std::string> generation_config;
    std::optional<std::string> chat_template;
};

// What the import has to tell, in the order it happened. All but the
// padding and the summary are warnings.
// No usable tokenizer.json (missing, unreadable or broken JSON: one
// message for all three).
struct NoTokenizerFile {
    std::string folder;  // the model folder, as the user named it
    // Why a tokenizer.json that is there was not used: its read error, or
    // "битый JSON: " and the fault.
    std::optional<std::string> reason;
};
struct NoVocabulary {};  // tokenizer.json without "model.vocab"
struct TokenIdsSkipped {
    uint64_t count;  // entries whose id is at or past the limit
    uint64_t limit;
};
struct EmbeddingOverLimit {
    uint64_t rows;  // padded only up to the limit
    uint64_t limit;
};
struct VocabPadded {
    uint64_t tokens;  // real tokens
    uint64_t padded_to;
};
struct VocabLargerThanEmbedding {
    uint64_t tokens;
    uint64_t rows;
};
struct VocabSummary {
    uint64_t tokens;  // real tokens
    uint64_t total;   // with the padding
    uint64_t merges;
    std::optional<uint32_t> bos, eos, unk, pad;
};
struct VocabNotImported {
    std::optional<std::string> reason;  // the failure's own description, when it has one
};
// The engine profile: a byte-level pre-tokenizer whose splitting rule is
// not among the known ones, so the file names none and an engine splits
// with its default rule.
struct UnknownPreTokenizer {
    std::string file;  // the tokenizer.json, under the folder as the user named it
};
using VocabNote = std::variant<NoTokenizerFile, NoVocabulary, TokenIdsSkipped, EmbeddingOverLimit, VocabPadded,
                               VocabLargerThanEmbedding, VocabSummary, VocabNotImported, UnknownPreTokenizer>;

// Whether a note is shown only in a verbose run (the padding, the summary).
bool verbose_only(const VocabNote& note);

struct TokenizerRecords {
    std::vector<GgufKv> records;  // in file order; none without a usable tokenizer
    std::vector<VocabNote> notes;
};

// The records of the tokenizer, padded to the embedding's row count, and
// what the import has to tell. Never fails: a missing or unusable
// tokenizer gives its warning and no records. `folder` is the model
// folder, for the warnings.
//
// The engine profile adds what engines need to tokenize and chat like the
// model: the name of a byte-level tokenizer's splitting rule; special ids
// found among the added tokens too, and the end-of-sequence id of
// generation_config.json when the tokenizer files give none; added tokens
// that are not special as user-defined (type 4); a byte-fallback BPE
// tokenizer without a byte-level step written as the "llama" model, with
// scores from its merge ranks, the byte, unknown and user-defined types and
// whether a space goes in front; and the chat template.
TokenizerRecords tokenizer_records(TokenizerFiles files, std::string_view folder,
                                   std::optional<uint64_t> embedding_rows, Profile profile);

}  // namespace kelvamoor
