#include "vocab/vocab.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/fs.h"
#include "common/json.h"
#include "vocab/tokenizer_rules.h"

namespace kelvamoor {

namespace {

// Upper bound on the token table (real tokens and padding together). The
// largest real vocabularies hold about 262,144 entries, so 2^24 leaves a
// margin of 64 while keeping the table of a hostile file (an id of 4e9, a
// bogus embedding shape) near 0.6 GB instead of hundreds of gigabytes.
constexpr uint64_t kMaxTableLength = uint64_t{1} << 24;

constexpr int32_t kTypeNormal = 1;
constexpr int32_t kTypeUnknown = 2;
constexpr int32_t kTypeControl = 3;
constexpr int32_t kTypeUserDefined = 4;
constexpr int32_t kTypeByte = 6;

constexpr const char* kSpecialNames[4] = {"bos_token", "eos_token", "unk_token", "pad_token"};

using Notes = std::vector<VocabNote>;

struct Vocab {
    std::vector<std::string> tokens;  // text by id; holes are empty
    // Added tokens marked special. The padding ids (from real_count on) are
    // control tokens too without being listed here.
    std::set<uint64_t> special;
    // Added tokens not marked special (kept for the engine profile only).
    std::set<uint64_t> user_defined;
    uint64_t real_count = 0;  // table length before padding
    std::vector<std::string> merges;
    std::optional<uint32_t> bos, eos, unk, pad;
    std::optional<bool> add_bos;
};

// A missing, unreadable or broken file is simply absent.
std::optional<Json> load_document(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto doc = parse_json(*text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// An id the table can hold: a plain non-negative integer below the bound.
std::optional<uint64_t> table_id(std::optional<uint64_t> id) {
    if (id && *id >= kMaxTableLength) return std::nullopt;
    return id;
}

// What the import uses of tokenizer.json. Of a key given twice in one
// object, the last value counts, as in any JSON object.
struct TokenizerFile {
    struct Entry {
        std::string text;
        std::optional<uint64_t> id;  // set when usable
    };
    struct Added {
        std::optional<uint64_t> id;  // set when usable
        std::string content;         // empty unless a string
        bool special = false;        // the boolean true
    };
    // What the engine profile reads besides, and only then.
    struct EngineParts {
        std::optional<Json> pre_tokenizer, normalizer;  // nothing: absent or not a container
        std::string model_type;                          // "model" → "type", when a string
        bool byte_fallback = false;                      // "model" → "byte_fallback", the boolean true
        // Per merge rule: where its two parts meet (the one space between
        // them), or npos for a rule that is one part only.
        std::vector<size_t> merge_splits;
    };
    bool vocab_is_object = false;  // "model" is an object whose "vocab" is one
    std::vector<Entry> vocab;      // file order, duplicates included
    std::vector<std::string> merges;
    std::vector<Added> added;      // the object elements, in order
    EngineParts engine;
};

// Reads tokenizer.json in one streaming pass, keeping only the parts above
// and moving their strings straight out of the reader: a model-sized file
// never exists as a document tree.
class TokenizerReader {
public:
    using Int = Json::number_integer_t;
    using Uint = Json::number_unsigned_t;
    using Float = Json::number_float_t;
    using String = Json::string_t;
    using Binary = Json::binary_t;

    // `engine`: the parts of TokenizerFile::EngineParts are read too.
    TokenizerReader(TokenizerFile& out, std::string_view text, bool engine)
        : out_(out), text_(text), engine_(engine) {}

    bool null() { return capturing() ? put(Json(nullptr)) : value(Kind::Other); }
    bool boolean(bool b) { return capturing() ? put(Json(b)) : value(b ? Kind::True : Kind::Other); }
    bool number_integer(Int i) { return capturing() ? put(Json(i)) : value(Kind::Other); }
    bool number_unsigned(Uint u) { return capturing() ? put(Json(u)) : value(Kind::Unsigned, u); }
    bool number_float(Float f, const String&) { return capturing() ? put(Json(f)) : value(Kind::Other); }
    bool string(String& s) { return capturing() ? put(Json(std::move(s))) : value(Kind::String, 0, &s); }
    bool binary(Binary&) { return value(Kind::Other); }
    bool key(String& k) {
        key_ = std::move(k);
        return true;
    }
    bool start_object(size_t) { return open(Kind::Object); }
    bool start_array(size_t) { return open(Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(size_t end, const std::string&, const nlohmann::detail::exception& e) {
        fault_ = sax_fault(text_, end, e);
        return false;
    }

    // Why the parse stopped: the reader's fault, or the nesting limit.
    std::string fault() const {
        if (!fault_.empty()) return fault_;
        return nesting_fault(text_).value_or("parse error");
    }

private:
    enum class Kind { Other, True, Unsigned, String, Object, Array };
    // What a container is to the import; contents of `Skip` are ignored.
    // `Capture`: a container kept whole, as a document (capture_).
    enum class Role { Skip, Root, Model, Vocab, Merges, MergePair, AddedList, AddedToken, Capture };

    bool value(Kind kind, Uint u = 0, String* s = nullptr) {
        place(kind, u, s);
        return true;
    }
    bool open(Kind kind) {
        // Same nesting limit as every other document the program reads.
        if (roles_.size() >= kMaxJsonDepth) return false;
        if (capturing()) {
            capture_.push_back(slot(kind == Kind::Object ? Json::object() : Json::array()));
            roles_.push_back(Role::Capture);
            return true;
        }
        roles_.push_back(place(kind, 0, nullptr));
        return true;
    }
    bool close() {
        if (roles_.back() == Role::MergePair && pair_count_ == 2 && pair_strings_) {
            std::string rule;
            rule.reserve(pair_[0].size() + 1 + pair_[1].size());
            rule.append(pair_[0]).append(1, ' ').append(pair_[1]);
            out_.merges.push_back(std::move(rule));
            if (engine_) out_.engine.merge_splits.push_back(pair_[0].size());
        }
        if (roles_.back() == Role::Capture) capture_.pop_back();
        roles_.pop_back();
        return true;
    }

    bool capturing() const { return !roles_.empty() && roles_.back() == Role::Capture; }
    // A value into the open captured container: under its key in an
    // object (the last of a repeated key stays), at the end of an array.
    Json* slot(Json v) {
        Json& c = *capture_.back();
        if (c.is_object()) {
            Json& at = c[key_];
            at = std::move(v);
            return &at;
        }
        c.push_back(std::move(v));
        return &c.back();
    }
    bool put(Json v) {
        slot(std::move(v));
        return true;
    }
    // Starts keeping a container of the root whole in `target`; any other
    // value there leaves nothing.
    Role capture_into(std::optional<Json>& target, Kind kind) {
        target.reset();
        if (kind != Kind::Object && kind != Kind::Array) return Role::Skip;
        target = kind == Kind::Object ? Json::object() : Json::array();
        capture_.push_back(&*target);
        return Role::Capture;
    }

    // Records one value (or the start of a container) at its place and
    // returns the role of the container, if it is one.
    Role place(Kind kind, Uint u, String* s) {
        if (roles_.empty()) return kind == Kind::Object ? Role::Root : Role::Skip;
        const bool object = kind == Kind::Object, array = kind == Kind::Array;
        switch (roles_.back()) {
            case Role::Root:
                if (key_ == "model") {
                    out_.vocab_is_object = false;
                    out_.vocab.clear();
                    out_.merges.clear();
                    out_.engine.model_type.clear();
                    out_.engine.byte_fallback = false;
                    out_.engine.merge_splits.clear();
                    return object ? Role::Model : Role::Skip;
                }
                if (key_ == "added_tokens") {
                    out_.added.clear();
                    return array ? Role::AddedList : Role::Skip;
                }
                if (engine_ && key_ == "pre_tokenizer") return capture_into(out_.engine.pre_tokenizer, kind);
                if (engine_ && key_ == "normalizer") return capture_into(out_.engine.normalizer, kind);
                return Role::Skip;
            case Role::Model:
                if (key_ == "vocab") {
                    out_.vocab_is_object = object;
                    out_.vocab.clear();
                    return object ? Role::Vocab : Role::Skip;
                }
                if (key_ == "merges") {
                    out_.merges.clear();
                    out_.engine.merge_splits.clear();
                    return array ? Role::Merges : Role::Skip;
                }
                if (engine_ && key_ == "type") {
                    out_.engine.model_type = kind == Kind::String ? std::move(*s) : std::string();
                } else if (engine_ && key_ == "byte_fallback") {
                    out_.engine.byte_fallback = kind == Kind::True;
                }
                return Role::Skip;
            case Role::Vocab:
                out_.vocab.push_back({std::move(key_), kind == Kind::Unsigned ? std::optional<uint64_t>(u)
                                                                              : std::nullopt});
                return Role::Skip;
            case Role::Merges:
                if (kind == Kind::String) {
                    if (engine_) out_.engine.merge_splits.push_back(s->find(' '));
                    out_.merges.push_back(std::move(*s));
                }
                if (!array) return Role::Skip;
                pair_count_ = 0;
                pair_strings_ = true;
                return Role::MergePair;
            case Role::MergePair:
                if (kind == Kind::String && pair_count_ < 2) pair_[pair_count_] = std::move(*s);
                else pair_strings_ = false;
                ++pair_count_;
                return Role::Skip;
            case Role::AddedList:
                if (!object) return Role::Skip;
                out_.added.emplace_back();
                return Role::AddedToken;
            case Role::AddedToken: {
                TokenizerFile::Added& a = out_.added.back();
                if (key_ == "id") {
                    a.id = kind == Kind::Unsigned ? std::optional<uint64_t>(u) : std::nullopt;
                } else if (key_ == "content") {
                    a.content = kind == Kind::String ? std::move(*s) : std::string();
                } else if (key_ == "special") {
                    a.special = kind == Kind::True;
                }
                return Role::Skip;
            }
            case Role::Skip:
            case Role::Capture: return Role::Skip;
        }
        return Role::Skip;
    }

    TokenizerFile& out_;
    std::string_view text_;
    const bool engine_;
    std::string fault_;
    std::vector<Role> roles_;
    std::vector<Json*> capture_;  // the open containers of a kept value, innermost last
    std::string key_;
    std::string pair_[2];
    size_t pair_count_ = 0;
    bool pair_strings_ = true;
};

// The parts of tokenizer.json the import uses, or why the text holds none.
std::expected<TokenizerFile, std::string> load_tokenizer(std::string_view text, bool engine) {
    if (auto fault = nul_byte_fault(text)) return std::unexpected(*fault);
    TokenizerFile file;
    TokenizerReader reader(file, text, engine);
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) return std::unexpected(reader.fault());
    return file;
}

// The vocabulary as the object it is: one entry per distinct text (the last
// one given), in ascending byte order of the texts.
class VocabIndex {
public:
    explicit VocabIndex(std::vector<TokenizerFile::Entry>& entries) : entries_(entries) {
        order_.resize(entries.size());
        for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
            int c = entries[a].text.compare(entries[b].text);
            return c < 0 || (c == 0 && a < b);
        });
        // Keep the last of each run of equal texts.
        size_t kept = 0;
        for (size_t i = 0; i < order_.size(); ++i) {
            if (i + 1 < order_.size() && entries[order_[i]].text == entries[order_[i + 1]].text) continue;
            order_[kept++] = order_[i];
        }
        order_.resize(kept);
    }

    const std::vector<size_t>& order() const { return order_; }

    const TokenizerFile::Entry* find(const std::string& text) const {
        auto it = std::lower_bound(order_.begin(), order_.end(), text,
                                   [&](size_t i, const std::string& t) { return entries_[i].text < t; });
        if (it == order_.end() || entries_[*it].text != text) return nullptr;
        return &entries_[*it];
    }

private:
    std::vector<TokenizerFile::Entry>& entries_;
    std::vector<size_t> order_;
};

// Text of a special-token setting: a plain string, or an object's "content".
const std::string* special_text(const Json& doc, const char* name) {
    const Json* v = member(doc, name);
    if (!v) return nullptr;
    if (v->is_object()) v = member(*v, "content");
    if (!v || !v->is_string()) return nullptr;
    return &v->get_ref<const std::string&>();
}

// The id of a special-token setting: its text in the vocabulary, or with
// `added` (the engine profile) among the added tokens, the first that has
// it with an id the table holds; the tokenizer's config first, then the
// map.
std::optional<uint32_t> resolve_special(const VocabIndex& vocab, const std::vector<TokenizerFile::Added>* added,
                                        const Json& config, const Json& map, const char* name) {
    for (const Json* doc : {&config, &map}) {
        const std::string* text = special_text(*doc, name);
        if (!text) continue;
        // The id itself, not a place in the table: the table's bound does
        // not apply, and the record takes the low 32 bits.
        const TokenizerFile::Entry* entry = vocab.find(*text);
        if (entry && entry->id) return static_cast<uint32_t>(*entry->id);
        if (!added) continue;
        for (const TokenizerFile::Added& a : *added) {
            if (table_id(a.id) && a.content == *text) return static_cast<uint32_t>(*a.id);
        }
    }
    return std::nullopt;
}

// "eos_token_id" of generation_config.json: an id, or the first of a list;
// only an id of the table, `length` long.
std::optional<uint32_t> generation_eos(const Json& generation, uint64_t length) {
    const Json* v = member(generation, "eos_token_id");
    if (v && v->is_array()) v = v->empty() ? nullptr : &v->front();
    if (!v) return std::nullopt;
    if (auto id = json_u64(*v); id && *id < length) return static_cast<uint32_t>(*id);
    return std::nullopt;
}

// The chat template: "chat_template" of tokenizer_config.json, a text or,
// of a list of named ones, the one named "default"; else the template
// file. Empty counts as none.
std::optional<std::string> chat_template(const Json& config, std::optional<std::string>& file) {
    if (const Json* t = member(config, "chat_template")) {
        if (t->is_string() && !t->get_ref<const std::string&>().empty()) return t->get<std::string>();
        if (t->is_array()) {
            for (const Json& named : *t) {
                const Json* name = member(named, "name");
                const Json* text = member(named, "template");
                if (!name || !name->is_string() || name->get_ref<const std::string&>() != "default") continue;
                if (text && text->is_string() && !text->get_ref<const std::string&>().empty()) {
                    return text->get<std::string>();
                }
                break;
            }
        }
    }
    if (file && !file->empty()) return std::move(*file);
    return std::nullopt;
}

// One score per token of the table: minus the rank of the first merge rule
// whose two parts make its text, counted from 0; minus (rules + id) for a
// token no rule makes (single characters, bytes, special and padding
// tokens). Of two ids with one text, the lower gets the rule.
std::vector<float> merge_rank_scores(const std::vector<std::string>& tokens, uint64_t real_count,
                                     const std::vector<std::string>& merges, const std::vector<size_t>& splits) {
    const uint64_t rules = merges.size();
    std::unordered_map<std::string_view, uint64_t> ids;
    ids.reserve(real_count);
    for (uint64_t id = 0; id < real_count; ++id) ids.try_emplace(tokens[id], id);
    // What each id ranks by: its rule, or past every rule.
    std::vector<uint64_t> rank(tokens.size());
    for (uint64_t id = 0; id < rank.size(); ++id) rank[id] = rules + id;
    std::string made;
    for (uint64_t r = 0; r < rules && r < splits.size(); ++r) {
        const std::string& rule = merges[r];
        const size_t at = splits[r];
        if (at >= rule.size()) continue;
        made.assign(rule, 0, at).append(rule, at + 1);
        auto it = ids.find(made);
        if (it != ids.end() && rank[it->second] >= rules) rank[it->second] = r;
    }
    std::vector<float> scores(rank.size());
    // 0 - rank: the first rule scores +0, not -0.
    for (size_t id = 0; id < rank.size(); ++id) scores[id] = 0.0f - static_cast<float>(rank[id]);
    return scores;
}

void warn_skipped(uint64_t skipped, Notes& notes) {
    if (skipped == 0) return;
    notes.push_back(TokenIdsSkipped{skipped, kMaxTableLength});
}

// Vocabulary and added tokens into the table; the texts are moved out of
// the file's entries. `engine`: the added tokens not marked special are
// kept as user-defined.
void fill_table(TokenizerFile& file, const VocabIndex& vocab, Vocab& v, bool engine, Notes& notes) {
    uint64_t skipped = 0;
    uint64_t length = 1;
    for (size_t i : vocab.order()) {
        const auto& id = file.vocab[i].id;
        if (!id) continue;
        if (*id >= kMaxTableLength) {
            ++skipped;
            continue;
        }
        if (*id + 1 > length) length = *id + 1;
    }
    v.tokens.assign(length, std::string());
    // Ascending byte order of the texts: of two texts sharing an id, the
    // later one stays.
    for (size_t i : vocab.order()) {
        auto& entry = file.vocab[i];
        if (auto id = table_id(entry.id)) v.tokens[*id] = std::move(entry.text);
    }

    for (auto& a : file.added) {
        if (!a.id) continue;
        if (*a.id >= kMaxTableLength) {
            ++skipped;
            continue;
        }
        if (*a.id >= v.tokens.size()) v.tokens.resize(*a.id + 1);
        v.tokens[*a.id] = std::move(a.content);
        if (a.special) v.special.insert(*a.id);
        else if (engine) v.user_defined.insert(*a.id);
    }
    warn_skipped(skipped, notes);
}

// Pads up to the embedding's row count (within the bound) or warns when the
// vocabulary is the larger one.
void pad_table(Vocab& v, std::optional<uint64_t> rows, Notes& notes) {
    if (!rows) return;
    uint64_t target = *rows;
    if (target > kMaxTableLength) {
        notes.push_back(EmbeddingOverLimit{target, kMaxTableLength});
        target = kMaxTableLength;
    }
    if (target > v.real_count) {
        notes.push_back(VocabPadded{v.real_count, target});
        v.tokens.reserve(target);
        // "[PAD{id}]", each text made in place once (there may be millions).
        char text[32] = "[PAD";
        for (uint64_t id = v.real_count; id < target; ++id) {
            char* end = std::to_chars(text + 4, text + sizeof text - 1, id).ptr;
            *end++ = ']';
            v.tokens.emplace_back(text, end);
        }
    } else if (*rows < v.real_count) {
        notes.push_back(VocabLargerThanEmbedding{v.real_count, *rows});
    }
}

// How the engine profile writes a tokenizer: the model the engines read it
// as, and what that model needs beside the default records.
struct EngineStyle {
    // A BPE model with byte fallback and no byte-level step: SentencePiece's
    // kind, written as "llama" with scores, byte and unknown types and the
    // space prefix.
    bool sentencepiece = false;
    std::optional<std::string_view> pre;  // the byte-level splitting rule's name
    bool space_prefix = false;
};

EngineStyle engine_style(const TokenizerFile::EngineParts& parts, std::string_view folder, Notes& notes) {
    const Json* pre = parts.pre_tokenizer ? &*parts.pre_tokenizer : nullptr;
    const Json* normalizer = parts.normalizer ? &*parts.normalizer : nullptr;
    EngineStyle style;
    style.sentencepiece = parts.model_type == "BPE" && parts.byte_fallback && !has_byte_level_step(pre);
    if (style.sentencepiece) {
        style.space_prefix = prepends_space(normalizer, pre);
    } else {
        style.pre = pre_tokenizer_name(pre);
        if (!style.pre) notes.push_back(UnknownPreTokenizer{path_join(folder, kTokenizerFile)});
    }
    return style;
}

void import_documents(TokenizerFiles& files, std::string_view folder, std::optional<uint64_t> rows, bool engine,
                      TokenizerRecords& out) {
    Notes& notes = out.notes;
    if (!files.tokenizer) {
        notes.push_back(NoTokenizerFile{std::string(folder), std::move(files.tokenizer_unread)});
        return;
    }
    auto file = load_tokenizer(*files.tokenizer, engine);
    files.tokenizer.reset();  // the parsed parts hold what is needed
    if (!file) {
        notes.push_back(NoTokenizerFile{std::string(folder), "битый JSON: " + file.error()});
        return;
    }
    if (!file->vocab_is_object || file->vocab.empty()) {
        notes.push_back(NoVocabulary{});
        return;
    }
    const Json config = load_document(files.tokenizer_config).value_or(Json());
    const Json map = load_document(files.special_tokens_map).value_or(Json());

    Vocab v;
    std::optional<uint32_t>* slots[4] = {&v.bos, &v.eos, &v.unk, &v.pad};
    {
        VocabIndex index(file->vocab);
        // Special ids look the texts up in the vocabulary (and the added
        // tokens), so they are resolved before the table takes the texts
        // away.
        const std::vector<TokenizerFile::Added>* added = engine ? &file->added : nullptr;
        for (size_t i = 0; i < 4; ++i) *slots[i] = resolve_special(index, added, config, map, kSpecialNames[i]);
        fill_table(*file, index, v, engine, notes);
    }
    if (const Json* add_bos = member(config, "add_bos_token"); add_bos && add_bos->is_boolean()) {
        v.add_bos = add_bos->get<bool>();
    }
    v.real_count = v.tokens.size();
    v.merges = std::move(file->merges);
    const TokenizerFile::EngineParts parts = std::move(file->engine);
    *file = TokenizerFile{};  // its memory goes before the padding
    const EngineStyle style = engine ? engine_style(parts, folder, notes) : EngineStyle{};

    pad_table(v, rows, notes);
    if (engine && !v.eos) {
        v.eos = generation_eos(load_document(files.generation_config).value_or(Json()), v.tokens.size());
    }

    // Padding ids (from real_count on) are control tokens like the special
    // added ones. Of the engine profile's types, a later one wins: a byte
    // token that is also special is a byte.
    std::vector<int32_t> types(v.tokens.size(), kTypeNormal);
    for (uint64_t id : v.user_defined) types[id] = kTypeUserDefined;
    for (uint64_t id : v.special) types[id] = kTypeControl;
    for (uint64_t id = v.real_count; id < types.size(); ++id) types[id] = kTypeControl;
    std::vector<float> scores;
    if (style.sentencepiece) {
        if (v.unk && *v.unk < types.size()) types[*v.unk] = kTypeUnknown;
        for (uint64_t id = 0; id < v.real_count; ++id) {
            if (is_byte_token(v.tokens[id])) types[id] = kTypeByte;
        }
        scores = merge_rank_scores(v.tokens, v.real_count, v.merges, parts.merge_splits);
    }

    const uint64_t total = v.tokens.size();
    const uint64_t merge_count = v.merges.size();
    auto add = [&](std::string key, GgufValue value) { out.records.push_back({std::move(key), std::move(value)}); };
    add("tokenizer.ggml.model", GgufValue::string(style.sentencepiece ? "llama" : "gpt2"));
    if (style.pre) add("tokenizer.ggml.pre", GgufValue::string(std::string(*style.pre)));
    add("tokenizer.ggml.tokens", GgufValue::array_string(std::move(v.tokens)));
    if (style.sentencepiece) add("tokenizer.ggml.scores", GgufValue::array_f32(std::move(scores)));
    add("tokenizer.ggml.token_type", GgufValue::array_i32(std::move(types)));
    if (merge_count > 0) add("tokenizer.ggml.merges", GgufValue::array_string(std::move(v.merges)));
    constexpr const char* kIdKeys[4] = {"tokenizer.ggml.bos_token_id", "tokenizer.ggml.eos_token_id",
                                        "tokenizer.ggml.unknown_token_id", "tokenizer.ggml.padding_token_id"};
    for (size_t i = 0; i < 4; ++i) {
        if (*slots[i]) add(kIdKeys[i], GgufValue::u32(**slots[i]));
    }
    if (v.add_bos) add("tokenizer.ggml.add_bos_token", GgufValue::boolean(*v.add_bos));
    if (style.sentencepiece) add("tokenizer.ggml.add_space_prefix", GgufValue::boolean(style.space_prefix));
    if (engine) {
        if (auto text = chat_template(config, files.chat_template)) {
            add("tokenizer.chat_template", GgufValue::string(std::move(*text)));
        }
    }

    notes.push_back(VocabSummary{v.real_count, total, merge_count, v.bos, v.eos, v.unk, v.pad});
}

}  // namespace

bool verbose_only(const VocabNote& note) {
    return std::holds_alternative<VocabPadded>(note) || std::holds_alternative<VocabSummary>(note);
}

TokenizerRecords tokenizer_records(TokenizerFiles files, std::string_view folder,
                                   std::optional<uint64_t> embedding_rows, Profile profile) {
    // A failure midway (memory) keeps what was done, as a writer would.
    TokenizerRecords out;
    try {
        import_documents(files, folder, embedding_rows, profile == Profile::Engine, out);
    } catch (const std::exception& e) {
        out.notes.push_back(VocabNotImported{std::string(e.what())});
    } catch (...) {
        out.notes.push_back(VocabNotImported{});
    }
    return out;
}

}  // namespace kelvamoor
