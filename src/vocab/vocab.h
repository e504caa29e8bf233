// Tokenizer files to the "tokenizer.ggml.*" records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gguf_writer/gguf_writer.h"

namespace kelvamoor {

inline constexpr std::string_view kTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kTokenizerConfigFile = "tokenizer_config.json";
inline constexpr std::string_view kSpecialTokensMapFile = "special_tokens_map.json";

// The tokenizer files' texts; a file that is missing or unreadable is
// absent.
struct TokenizerFiles {
    std::optional<std::string> tokenizer;
    std::optional<std::string> tokenizer_config;
    std::optional<std::string> special_tokens_map;
};

struct TokenizerRecords {
    std::vector<GgufKv> records;        // in file order; none without a usable tokenizer
    std::vector<std::string> messages;  // lines for standard error, in order
};

// The records of the tokenizer, padded to the embedding's row count, and
// the messages to print: warnings always, the padding and summary lines
// with `verbose`. Never fails: a missing or unusable tokenizer gives its
// warning and no records. `folder` names the model folder in messages.
TokenizerRecords tokenizer_records(TokenizerFiles files, std::string_view folder,
                                   std::optional<uint64_t> embedding_rows, bool verbose);

}  // namespace kelvamoor
