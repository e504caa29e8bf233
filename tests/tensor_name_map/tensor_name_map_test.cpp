/*
 * Checks translate_tensor_name with tables of checkpoint names and the GGUF names they must
 * become. One test uses the common names alone. The other passes a NameLayout and also translates
 * each name without it, so every row shows what the layout changes. A name that no table knows is
 * still returned, stripped of its "model." and "transformer." pieces and with mapped false.
 */
#include <gtest/gtest.h>

#include "tensor_name_map/tensor_name_map.h"

using namespace kelvamoor;

// Tables are matched against the name as given, before any piece is removed:
// "model.lm_head.weight" strips to "lm_head.weight", which is itself a known name, yet the result
// stays unmapped.
TEST(TensorNameMap, Translation) {
    struct Case {
        const char* checkpoint;
        const char* gguf;
        bool mapped;
    };
    // A layer name needs "model.layers.", an index that fits 64 bits, and a known suffix matched
    // whole and case-sensitively. 18446744073709551615 is the largest such index; one more
    // overflows, so that name passes through with its digits untouched. Removal works anywhere in
    // the name, not just at the front: "modelmodel..x" loses the inner "model." and leaves "model"
    // + ".x".
    const Case cases[] = {
        {"model.embed_tokens.weight", "token_embd.weight", true},
        {"model.tok_embeddings.weight", "token_embd.weight", true},
        {"model.embedding_norm.weight", "token_embd_norm.weight", true},
        {"model.norm.weight", "output_norm.weight", true},
        {"lm_head.weight", "output.weight", true},
        {"model.layers.0.self_attn.q_proj.weight", "blk.0.attn_q.weight", true},
        {"model.layers.31.mlp.down_proj.weight", "blk.31.ffn_down.weight", true},
        {"model.layers.3.self_attn.out_proj.weight", "blk.3.attn_output.weight", true},
        {"model.layers.3.self_attn.k_layernorm.weight", "blk.3.attn_k_norm.weight", true},
        {"model.layers.3.post_attention_layernorm.weight", "blk.3.ffn_norm.weight", true},
        {"model.layers.3.ffn_norm.weight", "blk.3.ffn_norm.weight", true},
        {"model.layers.2.feed_forward.w1.weight", "blk.2.ffn_gate.weight", true},
        {"model.layers.2.feed_forward.w3.weight", "blk.2.ffn_up.weight", true},
        {"model.layers.2.feed_forward.w2.weight", "blk.2.ffn_down.weight", true},
        {"model.layers.5.conv.conv.weight", "blk.5.shortconv.conv.weight", true},
        {"model.layers.5.conv.in_proj.weight", "blk.5.shortconv.in_proj.weight", true},
        {"model.layers.5.operator_norm.weight", "blk.5.attn_norm.weight", true},
        // The layer index: leading zeros and one "+" are fine, written back plainly.
        {"model.layers.007.mlp.up_proj.weight", "blk.7.ffn_up.weight", true},
        {"model.layers.+3.mlp.up_proj.weight", "blk.3.ffn_up.weight", true},
        {"model.layers.18446744073709551615.mlp.up_proj.weight", "blk.18446744073709551615.ffn_up.weight", true},
        // Not layer names: pass through with the pieces removed.
        {"model.layers.18446744073709551616.mlp.up_proj.weight", "layers.18446744073709551616.mlp.up_proj.weight",
         false},
        {"model.layers.-1.mlp.up_proj.weight", "layers.-1.mlp.up_proj.weight", false},
        {"model.layers..mlp.up_proj.weight", "layers..mlp.up_proj.weight", false},
        {"model.layers.x.mlp.up_proj.weight", "layers.x.mlp.up_proj.weight", false},
        {"model.layers.++3.mlp.up_proj.weight", "layers.++3.mlp.up_proj.weight", false},
        {"model.layers.3", "layers.3", false},
        {"model.layers.0.self_attn.q_proj.bias", "layers.0.self_attn.q_proj.bias", false},
        {"model.layers.0.mlp.up_proj.weight.extra", "layers.0.mlp.up_proj.weight.extra", false},
        {"model.layers.0.MLP.up_proj.weight", "layers.0.MLP.up_proj.weight", false},
        {"transformer.h.0.attn.c_attn.weight", "h.0.attn.c_attn.weight", false},
        {"model.model.norm.bias", "norm.bias", false},
        {"model.lm_head.weight", "lm_head.weight", false},
        {"model.norm.bias", "norm.bias", false},
        {"modelmodel..x", "model.x", false},
        {"transformer.model.h", "h", false},
        {"model.transformer.h", "h", false},
        // Each piece is removed in one pass: a "model." that only forms later stays.
        {"mtransformer.odel.x", "model.x", false},
        {"", "", false},
    };
    // The checks are EXPECT, so a wrong row is reported with its checkpoint name and the remaining
    // rows still run.
    for (const auto& c : cases) {
        MappedName m = translate_tensor_name(c.checkpoint);
        EXPECT_EQ(m.name, c.gguf) << c.checkpoint;
        // Checked apart from the name, since a passed-through name is also a non-empty, plausible
        // result.
        EXPECT_EQ(m.mapped, c.mapped) << c.checkpoint;
    }
}

// A layout's names come before the common ones: its prefixes are read as
// their replacement (the first that matches), then its whole names and
// layer suffixes are tried, then the common tables; what none of them
// names passes through from the name as read.
TEST(TensorNameMap, LayoutAdditionsFirst) {
    // Order matters: "language_model." also begins every name that the longer
    // "language_model.model." matches. Tried first, it would turn
    // "language_model.model.layers.0.x" into "model.model.layers.0.x", which no longer starts with
    // "model.layers.".
    static constexpr NamePair kPrefixes[] = {
        {"language_model.model.", "model."}, {"language_model.", "model."}, {"model.language_model.", "model."}};
    // The first pair adds a name the common tables lack; the second overrides one they have,
    // "output_norm.weight".
    static constexpr NamePair kWhole[] = {{"model.norm.bias", "output_norm.bias"}, {"model.norm.weight", "mine.weight"}};
    // Suffixes are what follows the layer index, and "blk.N." is put before the replacement. Again
    // one pair overrides a common entry and the other adds a new one.
    static constexpr NamePair kSuffixes[] = {{"post_attention_layernorm.weight", "post_attention_norm.weight"},
                                             {"self_attn.q_proj.bias", "attn_q.bias"}};
    const NameLayout layout{kPrefixes, kWhole, kSuffixes};
    struct Case {
        const char* checkpoint;
        const char* gguf;  // with the layout
        const char* role;
        const char* common;  // without it
    } cases[] = {
        {"model.layers.2.post_attention_layernorm.weight", "blk.2.post_attention_norm.weight",
         "post_attention_norm.weight", "blk.2.ffn_norm.weight"},
        {"model.layers.2.self_attn.q_proj.bias", "blk.2.attn_q.bias", "attn_q.bias", "layers.2.self_attn.q_proj.bias"},
        {"model.layers.2.input_layernorm.weight", "blk.2.attn_norm.weight", "attn_norm.weight",
         "blk.2.attn_norm.weight"},
        {"model.norm.bias", "output_norm.bias", "output_norm.bias", "norm.bias"},
        {"model.norm.weight", "mine.weight", "mine.weight", "output_norm.weight"},
        {"lm_head.weight", "output.weight", "output.weight", "output.weight"},
        // Prefixes: the first that matches is read, once.
        {"language_model.model.layers.0.post_attention_layernorm.weight", "blk.0.post_attention_norm.weight",
         "post_attention_norm.weight", "language_layers.0.post_attention_layernorm.weight"},
        {"model.language_model.embed_tokens.weight", "token_embd.weight", "token_embd.weight",
         "language_embed_tokens.weight"},
        {"language_model.layers.0.mlp.up_proj.weight", "blk.0.ffn_up.weight", "ffn_up.weight",
         "language_layers.0.mlp.up_proj.weight"},
        {"language_model.model.language_model.x", "language_x", "", "language_language_x"},
        {"model.layers.0.self_attn.k_proj.bias", "layers.0.self_attn.k_proj.bias", "",
         "layers.0.self_attn.k_proj.bias"},
    };
    // "language_model.model.language_model.x" shows that a prefix is replaced once: it is read as
    // "model.language_model.x", which the third prefix would match but is not applied to. Removing
    // both "model." pieces then gives "language_x".
    for (const auto& c : cases) {
        const MappedName m = translate_tensor_name(c.checkpoint, layout);
        EXPECT_EQ(m.name, c.gguf) << c.checkpoint;
        // An empty role in the table marks a row that must stay unmapped.
        EXPECT_EQ(m.mapped, *c.role != 0) << c.checkpoint;
        // The role is the GGUF name without its "blk.N." part, so it is the same for every layer;
        // for names outside layers it is the whole name.
        EXPECT_EQ(m.role, c.role) << c.checkpoint;
        // The same name without the layout must give the common result, so the additions apply
        // only to calls that pass them.
        EXPECT_EQ(translate_tensor_name(c.checkpoint).name, c.common) << c.checkpoint;
    }
}
