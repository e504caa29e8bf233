/*
 * Holds the fixed table of model families for the engine profile and the lookups that read it. The
 * named arrays at the top are the cells, and kFamilies joins them into rows by span, so the data
 * lives in static storage and a row is only a view of it. A caller first finds its row by class
 * name with engine_family, then hands that row and the configuration to the other functions, which
 * turn it into metadata records, an expert count or a note. Nothing here changes after start-up,
 * so the functions share no mutable state. The name, role and prefix columns are only stored here;
 * the functions below read just the records and the expert columns.
 */
#include "plan/engine_families.h"

#include "common/json.h"

namespace kelvamoor {

namespace {

// Attention biases, for the families whose projections have them.
constexpr NamePair kAttentionBiases[] = {
    {"self_attn.q_proj.bias", "attn_q.bias"},
    {"self_attn.k_proj.bias", "attn_k.bias"},
    {"self_attn.v_proj.bias", "attn_v.bias"},
    {"self_attn.o_proj.bias", "attn_output.bias"},
};

// The norms around attention and the feed-forward network of the families
// that have four per layer (two after the sublayers).
constexpr NamePair kSandwichNorms[] = {
    {"post_attention_layernorm.weight", "post_attention_norm.weight"},
    {"pre_feedforward_layernorm.weight", "ffn_norm.weight"},
    {"post_feedforward_layernorm.weight", "post_ffw_norm.weight"},
};

// OLMo 2 normalises after each sublayer only.
constexpr NamePair kPostNorms[] = {
    {"post_attention_layernorm.weight", "post_attention_norm.weight"},
    {"post_feedforward_layernorm.weight", "post_ffw_norm.weight"},
};

// The query, key and value projections in one matrix, and the gate and up
// projections in another (gate rows first), kept fused.
constexpr NamePair kPhi3Fused[] = {
    {"self_attn.qkv_proj.weight", "attn_qkv.weight"},
    {"mlp.gate_up_proj.weight", "ffn_up.weight"},
};

// Layer norms with biases and a two-matrix feed-forward network with biases.
constexpr NamePair kStarcoder2Whole[] = {
    {"model.norm.bias", "output_norm.bias"},
};
// The post-attention norm maps to ffn_norm here, not to post_attention_norm as in the tables
// above: in this layout it is the norm before the feed-forward network. There is no gate entry,
// since c_fc and c_proj are the only two matrices.
constexpr NamePair kStarcoder2Layer[] = {
    {"input_layernorm.bias", "attn_norm.bias"},
    {"post_attention_layernorm.bias", "ffn_norm.bias"},
    {"mlp.c_fc.weight", "ffn_up.weight"},
    {"mlp.c_fc.bias", "ffn_up.bias"},
    {"mlp.c_proj.weight", "ffn_down.weight"},
    {"mlp.c_proj.bias", "ffn_down.bias"},
    {"self_attn.q_proj.bias", "attn_q.bias"},
    {"self_attn.k_proj.bias", "attn_k.bias"},
    {"self_attn.v_proj.bias", "attn_v.bias"},
    {"self_attn.o_proj.bias", "attn_output.bias"},
};

// The text model of a Gemma 3 checkpoint with an image side: under
// "language_model.model." in older checkpoints, "model.language_model." in
// newer ones.
constexpr NamePair kGemma3TextPrefixes[] = {
    {"language_model.model.", "model."},
    {"model.language_model.", "model."},
    {"language_model.lm_head.", "lm_head."},
};
// Both spellings are listed, with and without "model.", to go with the two text layouts above.
// None of these overlaps a text prefix, so a tensor name falls on one side at most.
constexpr std::string_view kGemma3ImagePrefixes[] = {
    "vision_tower.", "multi_modal_projector.", "model.vision_tower.", "model.multi_modal_projector."};

// Every norm of the Gemma families scales by 1 + w.
constexpr std::string_view kGemmaNorms[] = {
    "attn_norm.weight", "post_attention_norm.weight", "ffn_norm.weight", "post_ffw_norm.weight",
    "output_norm.weight", "attn_q_norm.weight", "attn_k_norm.weight",
};

// Each row reads as configuration key, record suffix, kind. For the architecture "gemma2" the last
// row writes "gemma2.attention.sliding_window" as an unsigned integer.
constexpr ConfigRecord kGemma2Records[] = {
    {"attn_logit_softcapping", "attn_logit_softcapping", RecordKind::F32},
    {"final_logit_softcapping", "final_logit_softcapping", RecordKind::F32},
    {"sliding_window", "attention.sliding_window", RecordKind::U32},
};
constexpr ConfigRecord kGemma3Records[] = {
    {"sliding_window", "attention.sliding_window", RecordKind::U32},
};
// The values are carried over as they stand, only renamed: a logits_scaling of 8 becomes a
// logit_scale of 8.0, not its inverse.
constexpr ConfigRecord kGraniteRecords[] = {
    {"logits_scaling", "logit_scale", RecordKind::F32},
    {"embedding_multiplier", "embedding_scale", RecordKind::F32},
    {"residual_multiplier", "residual_scale", RecordKind::F32},
    {"attention_multiplier", "attention.scale", RecordKind::F32},
};

// The Gemma 3 text configuration's own values: the 4 B and larger
// releases leave the head counts, the head size, the rotary base and more
// to them.
constexpr ConfigDefault kGemma3Defaults[] = {
    {"num_attention_heads", "8"},       {"num_key_value_heads", "4"},
    {"head_dim", "256"},                {"rms_norm_eps", "1e-06"},
    {"rope_theta", "1000000.0"},        {"max_position_embeddings", "131072"},
    {"sliding_window", "4096"},
};

// Mixtures of experts: a router per layer, and each layer's experts
// stacked per projection.
constexpr NamePair kMlpRouter[] = {
    {"mlp.gate.weight", "ffn_gate_inp.weight"},
};
// Another checkpoint name for the same role as in kMlpRouter, so kRouters covers Mixtral too.
constexpr NamePair kMixtralRouter[] = {
    {"block_sparse_moe.gate.weight", "ffn_gate_inp.weight"},
};
// Qwen2-MoE: the attention biases, the router, and a shared expert that
// every token goes through, weighed by a gate of its own.
constexpr NamePair kQwen2MoeLayer[] = {
    {"self_attn.q_proj.bias", "attn_q.bias"},
    {"self_attn.k_proj.bias", "attn_k.bias"},
    {"self_attn.v_proj.bias", "attn_v.bias"},
    {"self_attn.o_proj.bias", "attn_output.bias"},
    {"mlp.gate.weight", "ffn_gate_inp.weight"},
    {"mlp.shared_expert.gate_proj.weight", "ffn_gate_shexp.weight"},
    {"mlp.shared_expert.up_proj.weight", "ffn_up_shexp.weight"},
    {"mlp.shared_expert.down_proj.weight", "ffn_down_shexp.weight"},
    {"mlp.shared_expert_gate.weight", "ffn_gate_inp_shexp.weight"},
};
// Matched against the GGUF role, not the checkpoint name, which lets one list serve all four
// expert families. Only Qwen2-MoE maps a tensor to the second role; for the others that entry has
// nothing to match.
constexpr std::string_view kRouters[] = {"ffn_gate_inp.weight", "ffn_gate_inp_shexp.weight"};

// The expert's number stands between the two name pieces: "mlp.experts.7.up_proj.weight" is expert
// 7 of the layer's ffn_up_exps.weight.
constexpr ExpertProjection kMlpExperts[] = {
    {"mlp.experts.", ".gate_proj.weight", "ffn_gate_exps.weight"},
    {"mlp.experts.", ".up_proj.weight", "ffn_up_exps.weight"},
    {"mlp.experts.", ".down_proj.weight", "ffn_down_exps.weight"},
};
// The numbering does not follow the order of the rows: w3 is the up projection and w2 the down
// projection. Exchanging them would store each matrix under the other's role.
constexpr ExpertProjection kMixtralExperts[] = {
    {"block_sparse_moe.experts.", ".w1.weight", "ffn_gate_exps.weight"},
    {"block_sparse_moe.experts.", ".w3.weight", "ffn_up_exps.weight"},
    {"block_sparse_moe.experts.", ".w2.weight", "ffn_down_exps.weight"},
};

constexpr ConfigRecord kQwen3MoeRecords[] = {
    {"num_experts", "expert_count", RecordKind::U32},
    {"num_experts_per_tok", "expert_used_count", RecordKind::U32},
    {"moe_intermediate_size", "expert_feed_forward_length", RecordKind::U32},
};
constexpr ConfigRecord kQwen2MoeRecords[] = {
    {"num_experts", "expert_count", RecordKind::U32},
    {"num_experts_per_tok", "expert_used_count", RecordKind::U32},
    {"moe_intermediate_size", "expert_feed_forward_length", RecordKind::U32},
    {"shared_expert_intermediate_size", "expert_shared_feed_forward_length", RecordKind::U32},
};
constexpr ConfigRecord kOlmoeRecords[] = {
    {"num_experts", "expert_count", RecordKind::U32},
    {"num_experts_per_tok", "expert_used_count", RecordKind::U32},
};
// The expert count has a different key here, num_local_experts, which must agree with count_key in
// the Mixtral row of kFamilies and with kMixtralDefaults.
constexpr ConfigRecord kMixtralRecords[] = {
    {"num_local_experts", "expert_count", RecordKind::U32},
    {"num_experts_per_tok", "expert_used_count", RecordKind::U32},
};

// The classes' own values for the expert keys a config.json may leave out.
constexpr ConfigDefault kQwen3MoeDefaults[] = {
    {"num_experts", "128"}, {"num_experts_per_tok", "8"}, {"moe_intermediate_size", "768"},
    {"norm_topk_prob", "false"},
};
constexpr ConfigDefault kQwen2MoeDefaults[] = {
    {"num_experts", "60"},  {"num_experts_per_tok", "4"}, {"moe_intermediate_size", "1408"},
    {"shared_expert_intermediate_size", "5632"}, {"norm_topk_prob", "false"},
};
constexpr ConfigDefault kOlmoeDefaults[] = {
    {"num_experts", "64"}, {"num_experts_per_tok", "8"}, {"norm_topk_prob", "false"},
};
// No norm_topk_prob here: the Mixtral row leaves renormalised unset, so routing_note returns
// before that value matters.
constexpr ConfigDefault kMixtralDefaults[] = {
    {"num_local_experts", "8"}, {"num_experts_per_tok", "2"},
};

// The class lists are named arrays because EngineFamily holds spans, which do not own their
// elements; the arrays must outlive every use of the table.
constexpr std::string_view kQwen2[] = {"Qwen2ForCausalLM"};
constexpr std::string_view kQwen3[] = {"Qwen3ForCausalLM"};
constexpr std::string_view kLlama[] = {"LlamaForCausalLM", "MistralForCausalLM"};
constexpr std::string_view kGemma2[] = {"Gemma2ForCausalLM"};
// The text-only class and the one with an image side share a row; the prefix columns concern only
// checkpoints that carry such names.
constexpr std::string_view kGemma3[] = {"Gemma3ForCausalLM", "Gemma3ForConditionalGeneration"};
constexpr std::string_view kPhi3[] = {"Phi3ForCausalLM"};
constexpr std::string_view kGranite[] = {"GraniteForCausalLM"};
constexpr std::string_view kOlmo2[] = {"Olmo2ForCausalLM"};
constexpr std::string_view kSmolLm3[] = {"SmolLM3ForCausalLM"};
constexpr std::string_view kStarcoder2[] = {"Starcoder2ForCausalLM"};
constexpr std::string_view kQwen3Moe[] = {"Qwen3MoeForCausalLM"};
constexpr std::string_view kMixtral[] = {"MixtralForCausalLM"};
constexpr std::string_view kOlmoe[] = {"OlmoeForCausalLM"};
constexpr std::string_view kQwen2Moe[] = {"Qwen2MoeForCausalLM"};

// Designated initialisers must follow the order in which EngineFamily declares its fields, and a
// column left out takes its default. The architecture is not a unique key: "llama" stands in both
// the Llama and the Mixtral row, which differ in names, records and experts. Look rows up by
// class, and keep each class in one row, since the first match wins.
constexpr EngineFamily kFamilies[] = {
    {.classes = kQwen2, .arch = "qwen2", .names = {.layer_suffixes = kAttentionBiases}},
    {.classes = kQwen3, .arch = "qwen3"},
    {.classes = kLlama, .arch = "llama", .names = {.layer_suffixes = kAttentionBiases}, .pair_rotary_rows = true},
    {.classes = kGemma2,
     .arch = "gemma2",
     .names = {.layer_suffixes = kSandwichNorms},
     .plus_one = kGemmaNorms,
     .records = kGemma2Records},
    {.classes = kGemma3,
     .arch = "gemma3",
     .names = {.prefixes = kGemma3TextPrefixes, .layer_suffixes = kSandwichNorms},
     .image_prefixes = kGemma3ImagePrefixes,
     .plus_one = kGemmaNorms,
     .records = kGemma3Records,
     .config_defaults = kGemma3Defaults},
    {.classes = kPhi3, .arch = "phi3", .names = {.layer_suffixes = kPhi3Fused}},
    {.classes = kGranite, .arch = "granite", .pair_rotary_rows = true, .records = kGraniteRecords},
    {.classes = kOlmo2, .arch = "olmo2", .names = {.layer_suffixes = kPostNorms}},
    {.classes = kSmolLm3, .arch = "smollm3", .pair_rotary_rows = true},
    {.classes = kStarcoder2,
     .arch = "starcoder2",
     .names = {.whole_names = kStarcoder2Whole, .layer_suffixes = kStarcoder2Layer}},
    // The engines renormalise the chosen experts' weights for qwen3moe,
    // never for olmoe and qwen2moe.
    {.classes = kQwen3Moe,
     .arch = "qwen3moe",
     .names = {.layer_suffixes = kMlpRouter},
     .records = kQwen3MoeRecords,
     .config_defaults = kQwen3MoeDefaults,
     .f32_roles = kRouters,
     .experts = {.projections = kMlpExperts, .count_key = "num_experts", .renormalised = true}},
    {.classes = kMixtral,
     .arch = "llama",
     .names = {.layer_suffixes = kMixtralRouter},
     .pair_rotary_rows = true,
     .records = kMixtralRecords,
     .config_defaults = kMixtralDefaults,
     .f32_roles = kRouters,
     .experts = {.projections = kMixtralExperts, .count_key = "num_local_experts"}},
    {.classes = kOlmoe,
     .arch = "olmoe",
     .names = {.layer_suffixes = kMlpRouter},
     .records = kOlmoeRecords,
     .config_defaults = kOlmoeDefaults,
     .f32_roles = kRouters,
     .experts = {.projections = kMlpExperts, .count_key = "num_experts", .renormalised = false}},
    {.classes = kQwen2Moe,
     .arch = "qwen2moe",
     .names = {.layer_suffixes = kQwen2MoeLayer},
     .records = kQwen2MoeRecords,
     .config_defaults = kQwen2MoeDefaults,
     .f32_roles = kRouters,
     .experts = {.projections = kMlpExperts, .count_key = "num_experts", .renormalised = false}},
};

}  // namespace

std::span<const EngineFamily> engine_families() { return kFamilies; }

// Scans the rows in order and returns a pointer into the static table, valid for the whole run and
// not to be freed. "MistralForCausalLM" is found as the second class of the llama row; a name in
// no row gives null, which the caller must check before using the functions below.
const EngineFamily* engine_family(std::string_view class_name) {
    // Bound by reference, so that &f is the address of the table's row and not of a copy that ends
    // with the loop.
    for (const EngineFamily& f : kFamilies) {
        for (std::string_view c : f.classes) {
            if (c == class_name) return &f;
        }
    }
    return nullptr;
}

// Walks the family's record table and keeps the values the configuration can supply; a family
// without such a table gets an empty list. Keys are built from the `arch` passed in, not from
// family.arch.
std::vector<GgufKv> family_records(const EngineFamily& family, const HfConfig& config, std::string_view arch) {
    std::vector<GgufKv> out;
    for (const ConfigRecord& r : family.records) {
        const Json* v = config.get(r.config_key);
        if (!v) continue;
        if (r.kind == RecordKind::U32) {
            // The cast drops the high bits: 4096 is stored unchanged, while 4294967298 (2^32 + 2)
            // would be stored as 2.
            if (auto n = json_u64(*v)) out.push_back({arch_key(arch, r.suffix), GgufValue::u32(static_cast<uint32_t>(*n))});
        } else if (auto x = json_number(*v)) {
            out.push_back({arch_key(arch, r.suffix), GgufValue::f32(static_cast<float>(*x))});
        }
    }
    return out;
}

// Reads the key named by the family's own row, so it is meant for a family with an expert layout.
// For Mixtral that is num_local_experts, for the other three num_experts.
Result<uint64_t> expert_count(const EngineFamily& family, const HfConfig& config) {
    const Json* v = config.get(family.experts.count_key);
    // The conditional keeps a missing key from being dereferenced. The test asks whether a number
    // is present, not whether it is nonzero: a count of 0 is returned as a success, and a caller
    // that divides by it or indexes with it must handle that.
    if (auto n = v ? json_u64(*v) : std::nullopt) return *n;
    return fail("В config.json нет " + std::string(family.experts.count_key) + " — число экспертов MoE не известно");
}

// Compares what the engines do with what the model asks for. With norm_topk_prob at its default of
// false, qwen3moe (renormalised true) yields a note with the detail "false", while olmoe and
// qwen2moe (renormalised false) yield none.
std::optional<EngineNote> routing_note(const EngineFamily& family, const HfConfig& config, std::string_view arch) {
    const std::optional<bool> engine = family.experts.renormalised;
    const Json* v = config.get("norm_topk_prob");
    // The order of the tests matters: `engine` and `v` are checked before either is dereferenced,
    // and the value is known to be a boolean before it is read as one. A value of another kind
    // gives no note.
    if (!engine || !v || !v->is_boolean() || v->get<bool>() == *engine) return std::nullopt;
    // The detail holds the model's setting, not the engines', which is always the opposite at this
    // point.
    return EngineNote{EngineNote::Kind::RoutingDiffers, std::string(arch), v->get<bool>() ? "true" : "false"};
}

}  // namespace kelvamoor
