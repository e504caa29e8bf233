// Generator of a tokenizer.json the size of a current byte-level BPE model,
// together with the table, types and merge rules its import must give.
// Header-only so that the import benchmark can use it as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktest {

struct BigTokenizer {
    std::string json;                  // the tokenizer.json text
    std::vector<std::string> tokens;   // expected table before padding
    std::vector<int32_t> types;        // expected type codes before padding
    std::vector<std::string> merges;   // expected merge rules
};

namespace big_tokenizer_detail {

struct Text {
    std::string raw;   // the bytes the import must produce
    std::string json;  // how the file spells them (without quotes)
};

// Eight spellings that real vocabularies use: escaped and raw unicode,
// surrogate pairs, quotes, backslashes, blanks, an escaped solidus and
// control escapes including NUL.
inline Text token_text(uint64_t i) {
    std::string w = "w";
    w += std::to_string(i);
    switch (i % 8) {
        case 0: return {"\xC4\xA0" + w, "\\u0120" + w};
        case 1: return {w + " x", w + " x"};
        case 2: return {"\"" + w + "\"", "\\\"" + w + "\\\""};
        case 3: return {"back\\" + w, "back\\\\" + w};
        case 4: return {"\xF0\x9F\x98\x80" + w, "\\ud83d\\ude00" + w};
        case 5: return {"\xF0\x9F\x98\x80" + w + "!", "\xF0\x9F\x98\x80" + w + "!"};
        case 6: return {"a/b" + w, "a\\/b" + w};
        default: return {std::string("\0\t\n", 3) + w, "\\u0000\\t\\n" + w};
    }
}

}  // namespace big_tokenizer_detail

// `vocab_size` vocabulary ids (a few left as holes), `added_count` added
// tokens right after them (every other one special), one added token that
// replaces a vocabulary text, one unusable added element, and `merge_count`
// merge rules alternating between the string and the pair form.
inline BigTokenizer make_big_tokenizer(uint64_t vocab_size, uint64_t merge_count, uint64_t added_count) {
    using big_tokenizer_detail::token_text;
    BigTokenizer t;
    t.tokens.assign(vocab_size + added_count, std::string());
    t.types.assign(vocab_size + added_count, 1);
    auto is_hole = [](uint64_t i) { return i % 10007 == 5; };

    std::string& j = t.json;
    j.reserve(64 * (vocab_size + merge_count));
    j += "{\n  \"version\": \"1.0\",\n  \"added_tokens\": [\n";
    const uint64_t replaced = vocab_size > 100 ? 100 : 0;
    for (uint64_t k = 0; k < added_count; ++k) {
        const uint64_t id = vocab_size + k;
        const std::string content = "<|extra_" + std::to_string(k) + "|>";
        const bool special = k % 2 == 0;
        j += "    {\"id\": " + std::to_string(id) + ", \"content\": \"" + content +
             "\", \"single_word\": false, \"lstrip\": false, \"special\": " + (special ? "true" : "false") +
             "},\n";
        t.tokens[id] = content;
        if (special) t.types[id] = 3;
    }
    j += "    {\"id\": -1, \"content\": \"<|bad|>\", \"special\": true},\n";
    j += "    {\"id\": " + std::to_string(replaced) + ", \"content\": \"<|endoftext|>\", \"special\": true}\n";
    j += "  ],\n  \"model\": {\n    \"type\": \"BPE\",\n    \"vocab\": {";

    // Odd ids descending, then even ids ascending: nothing in the file is
    // in id or text order.
    bool first = true;
    auto put_token = [&](uint64_t i) {
        if (is_hole(i)) return;
        auto text = token_text(i);
        j += first ? "\n      \"" : ",\n      \"";
        first = false;
        j += text.json;
        j += "\": ";
        j += std::to_string(i);
        t.tokens[i] = std::move(text.raw);
    };
    for (uint64_t i = vocab_size; i-- > 0;) {
        if (i % 2 == 1) put_token(i);
    }
    for (uint64_t i = 0; i < vocab_size; i += 2) put_token(i);
    if (vocab_size > replaced) {
        t.tokens[replaced] = "<|endoftext|>";
        t.types[replaced] = 3;
    }

    j += "\n    },\n    \"merges\": [";
    t.merges.reserve(merge_count);
    for (uint64_t m = 0; m < merge_count; ++m) {
        const std::string n = std::to_string(m);
        const std::string left_raw = "\xC4\xA0m" + n, left_json = "\\u0120m" + n;
        const std::string right_raw = "\"q" + n + "\\", right_json = "\\\"q" + n + "\\\\";
        j += m == 0 ? "\n      " : ",\n      ";
        if (m % 2 == 0) {
            j += "\"" + left_json + " " + right_json + "\"";
        } else {
            j += "[\"" + left_json + "\", \"" + right_json + "\"]";
        }
        t.merges.push_back(left_raw + " " + right_raw);
    }
    j += "\n    ]\n  }\n}\n";
    return t;
}

}  // namespace ktest
