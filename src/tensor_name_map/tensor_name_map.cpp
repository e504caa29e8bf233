/*
 * Turns a checkpoint tensor name into its GGUF name by trying ever looser rules and returning at
 * the first that fits. A layout prefix may rewrite the name first; the result is then looked up
 * whole, then as a layer index plus suffix, and if neither matches it passes through with fixed
 * pieces cut out. Both lookups ask the layout's table before the common one, so a layout can
 * override a common entry. Nothing here keeps state between calls.
 */
#include "tensor_name_map/tensor_name_map.h"

#include <array>

#include "common/text.h"

namespace kelvamoor {

namespace {

// Names matched whole.
constexpr std::array<NamePair, 5> kWholeNames = {{
    {"model.embed_tokens.weight", "token_embd.weight"},
    {"model.tok_embeddings.weight", "token_embd.weight"},
    {"model.embedding_norm.weight", "token_embd_norm.weight"},
    {"model.norm.weight", "output_norm.weight"},
    {"lm_head.weight", "output.weight"},
}};

constexpr std::string_view kLayerPrefix = "model.layers.";

// Per-layer suffixes, matched whole after "model.layers.{index}.".
constexpr std::array<NamePair, 22> kLayerSuffixes = {{
    {"self_attn.q_proj.weight", "attn_q.weight"},
    {"self_attn.k_proj.weight", "attn_k.weight"},
    {"self_attn.v_proj.weight", "attn_v.weight"},
    {"self_attn.o_proj.weight", "attn_output.weight"},
    {"self_attn.out_proj.weight", "attn_output.weight"},
    {"self_attn.q_norm.weight", "attn_q_norm.weight"},
    {"self_attn.q_layernorm.weight", "attn_q_norm.weight"},
    {"self_attn.k_norm.weight", "attn_k_norm.weight"},
    {"self_attn.k_layernorm.weight", "attn_k_norm.weight"},
    {"input_layernorm.weight", "attn_norm.weight"},
    {"operator_norm.weight", "attn_norm.weight"},
    {"post_attention_layernorm.weight", "ffn_norm.weight"},
    {"ffn_norm.weight", "ffn_norm.weight"},
    {"mlp.gate_proj.weight", "ffn_gate.weight"},
    {"mlp.up_proj.weight", "ffn_up.weight"},
    {"mlp.down_proj.weight", "ffn_down.weight"},
    {"feed_forward.w1.weight", "ffn_gate.weight"},
    {"feed_forward.w3.weight", "ffn_up.weight"},
    {"feed_forward.w2.weight", "ffn_down.weight"},
    {"conv.conv.weight", "shortconv.conv.weight"},
    {"conv.in_proj.weight", "shortconv.in_proj.weight"},
    {"conv.out_proj.weight", "shortconv.out_proj.weight"},
}};

// Pieces dropped from names outside the tables, in this order.
constexpr std::array<std::string_view, 2> kDroppedPieces = {"model.", "transformer."};

// Linear search in which the first equal entry wins. The pointer refers into the table's own
// storage, so it is valid only as long as that storage.
const NamePair* find_pair(std::span<const NamePair> table, std::string_view name) {
    for (const auto& p : table) {
        if (p.from == name) return &p;
    }
    return nullptr;
}

// The layout's pair for a name, else the common table's.
const NamePair* find_pair(std::span<const NamePair> first, std::span<const NamePair> then, std::string_view name) {
    const NamePair* p = find_pair(first, name);
    return p ? p : find_pair(then, name);
}

// Scans once from left to right and drops the piece wherever it occurs, not just at the front.
// Text joined by a cut is not searched again: removing "model." from "momodel.del.x" leaves
// "model.x". The piece must not be empty, since the scan would then never advance.
std::string remove_all(std::string_view text, std::string_view piece) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t hit; (hit = text.find(piece, pos)) != std::string_view::npos; pos = hit + piece.size()) {
        out.append(text.substr(pos, hit - pos));
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

MappedName translate_tensor_name(std::string_view name) { return translate_tensor_name(name, NameLayout{}); }

MappedName translate_tensor_name(std::string_view checkpoint_name, const NameLayout& layout) {
    // Owns the rewritten text that name views after a prefix match, so it has to outlive every
    // later use of name.
    std::string read_as;
    std::string_view name = checkpoint_name;
    for (const NamePair& p : layout.prefixes) {
        if (!name.starts_with(p.from)) continue;
        read_as = std::string(p.to) + std::string(name.substr(p.from.size()));
        name = read_as;
        // At most one prefix is applied; the rewritten name is not tested against the remaining
        // pairs.
        break;
    }
    if (const NamePair* p = find_pair(layout.whole_names, kWholeNames, name)) {
        return {std::string(p->to), true, std::string(p->to), {}};
    }

    if (name.starts_with(kLayerPrefix)) {
        std::string_view rest = name.substr(kLayerPrefix.size());
        size_t dot = rest.find('.');
        unsigned long long index = 0;
        // For "model.layers.12.mlp.up_proj.weight", rest is "12.mlp.up_proj.weight" and dot is 2,
        // giving "blk.12.ffn_up.weight", role "ffn_up.weight" and layer 12. A bad index or unknown
        // suffix falls through to the removal below.
        if (dot != std::string_view::npos && dot > 0 && parse_plain_u64(rest.substr(0, dot), index)) {
            if (const NamePair* p = find_pair(layout.layer_suffixes, kLayerSuffixes, rest.substr(dot + 1))) {
                return {"blk." + std::to_string(index) + "." + std::string(p->to), true, std::string(p->to), index};
            }
        }
    }

    // Starts from name, so a prefix rewrite shows here too. An unmatched "model.layers.3.foo"
    // comes out as "layers.3.foo", with no role or layer.
    std::string out(name);
    for (auto piece : kDroppedPieces) out = remove_all(out, piece);
    return {std::move(out), false, {}, {}};
}

}  // namespace kelvamoor
