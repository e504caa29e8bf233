// Tokenizer files to the "tokenizer.ggml.*" records.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gguf_writer/gguf_writer.h"

namespace kelvamoor {

struct Vocab {
    std::vector<std::string> tokens;  // text by id; holes are empty
    // Added tokens marked special. The padding ids (from real_count on) are
    // control tokens too without being listed here.
    std::set<uint64_t> special;
    uint64_t real_count = 0;  // table length before padding
    std::vector<std::string> merges;
    std::optional<uint32_t> bos, eos, unk, pad;
    std::optional<bool> add_bos;

    // Reads the tokenizer files of the folder, prints the messages and
    // appends the records. Never fails: a missing or unusable tokenizer adds
    // nothing.
    static void import(const std::string& model_dir, std::optional<uint64_t> embedding_rows,
                       bool verbose, GgufWriter& writer);
};

}  // namespace kelvamoor
