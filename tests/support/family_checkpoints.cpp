/*
 * Builds tiny made-up model checkpoints, one per supported layout, and writes them to a directory
 * as a configuration plus safetensors weight files. family_checkpoint finds a name in kCheckpoints
 * and runs that entry's builder, which fills one or two Tensors lists through the layer helpers
 * and pairs them with a JSON configuration. write_checkpoint then turns the result into files,
 * adding an index unless there is exactly one shard. The shapes passed to add and the numbers in
 * the JSON text are written separately and must agree, so a change to one usually needs the other.
 * Nothing is cached: each call builds its checkpoint afresh.
 */
#include "support/family_checkpoints.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace ktest {

namespace {

// BF16 values (single precision cut to its upper half) that differ from
// tensor to tensor and from value to value.
std::vector<uint8_t> bf16_values(uint64_t n, uint32_t seed) {
    // Two bytes for each value; n counts values, not bytes.
    std::vector<uint8_t> out(n * 2);
    // Unsigned arithmetic wraps modulo 2^32, so equal n and seed give equal bytes.
    uint32_t x = seed * 2654435761u + 12345u;
    for (uint64_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // The upper 24 bits of x convert to float exactly and scale to [0, 1), which is then moved
        // to [-0.1, 0.1). For x >> 8 = 12582912 the fraction is 0.75 and f is 0.25 * 0.2 = 0.05.
        // Values stay small and finite, with no NaN or infinity for a conversion to stumble on.
        const float f = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.2f;
        uint32_t bits;
        // Copying the bytes reads the float's bit pattern without breaking the aliasing rules a
        // pointer cast would break.
        std::memcpy(&bits, &f, 4);
        // The upper half is stored low byte first, whatever the byte order of the host. The low 16
        // bits are dropped, not rounded: 0.05 is 0x3D4CCCCD, so the bytes are 4C 3D.
        out[2 * i] = static_cast<uint8_t>(bits >> 16);
        out[2 * i + 1] = static_cast<uint8_t>(bits >> 24);
    }
    return out;
}

// A weight file's tensors, in the order they are added.
struct Tensors {
    // Order matters: the builders' order of add calls becomes the order of the shard, and
    // write_checkpoint lists the names in the index in that same order.
    std::vector<StTensor> list;
    void add(const std::string& name, std::vector<uint64_t> shape) {
        // Starting from 1 gives the product of the dimensions, so {32, 64} makes 2048 values (4096
        // bytes) and an empty shape would make one value.
        uint64_t n = 1;
        for (uint64_t d : shape) n *= d;
        // The name picks the data, so two tensors of the same shape but different names get
        // different values and a mix-up between them can show. The standard promises equal hashes
        // only within one run of a program, so expected bytes should come from the built
        // checkpoint rather than from constants in a test.
        const auto seed = static_cast<uint32_t>(std::hash<std::string>{}(name));
        // Every tensor is tagged BF16 whatever torch_dtype its configuration gives; gemma2, olmo2
        // and starcoder2 say float32 there. The shape can be moved because n was already worked
        // out from it.
        list.push_back({name, "BF16", std::move(shape), bf16_values(n, seed)});
    }
};

// These match vocab_size, hidden_size, intermediate_size and num_hidden_layers in most of the
// configurations below, which repeat them as literal text. Changing a constant here means editing
// those strings as well.
constexpr uint64_t kVocab = 32, kHidden = 64, kFfn = 128, kLayers = 2;

// The tensors of a layer of the common decoder: RMS norms before attention
// and before the feed-forward network, four projections (the key and value
// ones for `kv_rows` rows), a gated feed-forward network.
void llama_layer(Tensors& t, const std::string& l, uint64_t q_rows, uint64_t kv_rows) {
    // Shapes are given as [output rows, input columns]. With four heads of 16, q_rows is 4 * 16 =
    // 64, and with two key-value heads kv_rows is 2 * 16 = 32.
    t.add(l + "input_layernorm.weight", {kHidden});
    t.add(l + "self_attn.q_proj.weight", {q_rows, kHidden});
    t.add(l + "self_attn.k_proj.weight", {kv_rows, kHidden});
    t.add(l + "self_attn.v_proj.weight", {kv_rows, kHidden});
    // The output projection maps the joined heads back to the hidden size, so its dimensions are
    // those of the query projection swapped.
    t.add(l + "self_attn.o_proj.weight", {kHidden, q_rows});
    t.add(l + "post_attention_layernorm.weight", {kHidden});
    t.add(l + "mlp.gate_proj.weight", {kFfn, kHidden});
    t.add(l + "mlp.up_proj.weight", {kFfn, kHidden});
    t.add(l + "mlp.down_proj.weight", {kHidden, kFfn});
}

std::string layer(uint64_t i, const std::string& prefix = "model.") {
    // The result ends in a dot so that callers can append a tensor's own name: layer(1) is
    // "model.layers.1.". gemma3_vision passes another prefix to nest the text model deeper.
    return prefix + "layers." + std::to_string(i) + ".";
}

Checkpoint one_shard(std::string config, Tensors t) { return {std::move(config), {std::move(t.list)}}; }

// Query, key and value projections carry biases while the output projection has none. The
// configuration has no head_dim, so a reader has to derive it as hidden_size / num_attention_heads
// = 64 / 4 = 16. The embeddings are tied, hence no lm_head.weight.
Checkpoint qwen2() {
    // Qwen2.5 with its long-context setting: yarn, the type under "type".
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) {
        const std::string l = layer(i);
        t.add(l + "input_layernorm.weight", {kHidden});
        t.add(l + "self_attn.q_proj.weight", {64, kHidden});
        // A bias has one value per output row, so its length follows the first dimension of its
        // weight: 64 for the query, 32 for key and value.
        t.add(l + "self_attn.q_proj.bias", {64});
        t.add(l + "self_attn.k_proj.weight", {32, kHidden});
        t.add(l + "self_attn.k_proj.bias", {32});
        t.add(l + "self_attn.v_proj.weight", {32, kHidden});
        t.add(l + "self_attn.v_proj.bias", {32});
        t.add(l + "self_attn.o_proj.weight", {kHidden, 64});
        t.add(l + "post_attention_layernorm.weight", {kHidden});
        t.add(l + "mlp.gate_proj.weight", {kFfn, kHidden});
        t.add(l + "mlp.up_proj.weight", {kFfn, kHidden});
        t.add(l + "mlp.down_proj.weight", {kHidden, kFfn});
    }
    t.add("model.norm.weight", {kHidden});
    return one_shard(
        R"({"architectures":["Qwen2ForCausalLM"],"attention_dropout":0.0,"bos_token_id":151643,)"
        R"("eos_token_id":151645,"hidden_act":"silu","hidden_size":64,"initializer_range":0.02,)"
        R"("intermediate_size":128,"max_position_embeddings":32768,"max_window_layers":28,"model_type":"qwen2",)"
        R"("num_attention_heads":4,"num_hidden_layers":2,"num_key_value_heads":2,"rms_norm_eps":1e-06,)"
        R"("rope_scaling":{"factor":4.0,"original_max_position_embeddings":32768,"type":"yarn"},)"
        R"("rope_theta":1000000.0,"sliding_window":131072,"tie_word_embeddings":true,"torch_dtype":"bfloat16",)"
        R"("transformers_version":"4.43.1","use_cache":true,"use_sliding_window":false,"vocab_size":32})",
        std::move(t));
}

// The common layer without biases, plus query and key norms. head_dim is stated here, and
// rope_theta is written as the integer 1000000 where qwen2 has 1000000.0, so a reader meets both
// JSON number forms.
Checkpoint qwen3() {
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) {
        const std::string l = layer(i);
        llama_layer(t, l, 64, 32);
        // The norm works on one head at a time, so its length is head_dim (16) and not the 64 rows
        // of the projection; compare olmo2, where it is 64.
        t.add(l + "self_attn.q_norm.weight", {16});
        t.add(l + "self_attn.k_norm.weight", {16});
    }
    t.add("model.norm.weight", {kHidden});
    return one_shard(
        R"({"architectures":["Qwen3ForCausalLM"],"attention_bias":false,"attention_dropout":0.0,)"
        R"("bos_token_id":151643,"eos_token_id":151645,"head_dim":16,"hidden_act":"silu","hidden_size":64,)"
        R"("initializer_range":0.02,"intermediate_size":128,"max_position_embeddings":40960,)"
        R"("max_window_layers":28,"model_type":"qwen3","num_attention_heads":4,"num_hidden_layers":2,)"
        R"("num_key_value_heads":2,"rms_norm_eps":1e-06,"rope_scaling":null,"rope_theta":1000000,)"
        R"("sliding_window":null,"tie_word_embeddings":true,"torch_dtype":"bfloat16",)"
        R"("transformers_version":"4.51.0","use_cache":true,"use_sliding_window":false,"vocab_size":32})",
        std::move(t));
}

// The scaling block names its kind under "rope_type", where qwen2 uses "type", and it carries two
// frequency factors besides the main one.
Checkpoint llama() {
    // Llama 3.2 with its rotary scaling, saved by an older exporter that
    // kept each layer's rotary frequencies as a buffer.
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) {
        llama_layer(t, layer(i), 64, 32);
        // One entry for each pair of head dimensions: 16 / 2 = 8. The contents are generated like
        // those of any other tensor, so they are not the frequencies that rope_theta implies and
        // must not be used as such.
        t.add(layer(i) + "self_attn.rotary_emb.inv_freq", {8});
    }
    t.add("model.norm.weight", {kHidden});
    return one_shard(
        R"({"architectures":["LlamaForCausalLM"],"attention_bias":false,"attention_dropout":0.0,)"
        R"("bos_token_id":128000,"eos_token_id":128001,"head_dim":16,"hidden_act":"silu","hidden_size":64,)"
        R"("initializer_range":0.02,"intermediate_size":128,"max_position_embeddings":131072,"mlp_bias":false,)"
        R"("model_type":"llama","num_attention_heads":4,"num_hidden_layers":2,"num_key_value_heads":2,)"
        R"("pretraining_tp":1,"rms_norm_eps":1e-05,"rope_scaling":{"factor":32.0,"high_freq_factor":4.0,)"
        R"("low_freq_factor":1.0,"original_max_position_embeddings":8192,"rope_type":"llama3"},)"
        R"("rope_theta":500000.0,"tie_word_embeddings":true,"torch_dtype":"bfloat16",)"
        R"("transformers_version":"4.45.0.dev0","use_cache":true,"vocab_size":32})",
        std::move(t));
}

// The plain common layer with untied embeddings. It needs nothing beyond llama_layer, which makes
// it the simplest builder to copy for a new layout with its own output matrix.
Checkpoint mistral() {
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) llama_layer(t, layer(i), 64, 32);
    t.add("model.norm.weight", {kHidden});
    // Same shape as the embedding but a different name, so different values: a converter that
    // wrote the embedding in its place would be noticed when the data is compared.
    t.add("lm_head.weight", {kVocab, kHidden});
    return one_shard(
        R"({"architectures":["MistralForCausalLM"],"attention_dropout":0.0,"bos_token_id":1,"eos_token_id":2,)"
        R"("head_dim":16,"hidden_act":"silu","hidden_size":64,"initializer_range":0.02,"intermediate_size":128,)"
        R"("max_position_embeddings":32768,"model_type":"mistral","num_attention_heads":4,"num_hidden_layers":2,)"
        R"("num_key_value_heads":2,"rms_norm_eps":1e-05,"rope_theta":1000000.0,"sliding_window":null,)"
        R"("tie_word_embeddings":false,"torch_dtype":"bfloat16","transformers_version":"4.42.0.dev0",)"
        R"("use_cache":true,"vocab_size":32})",
        std::move(t));
}

// A Gemma layer: a norm before and after each sublayer; Gemma 3 adds the
// per-head query and key norms.
void gemma_layer(Tensors& t, const std::string& l, uint64_t q_rows, uint64_t kv_rows, uint64_t head_dim,
                 bool qk_norms) {
    // There are four hidden-size norms to a layer, against two in llama_layer.
    t.add(l + "input_layernorm.weight", {kHidden});
    t.add(l + "self_attn.q_proj.weight", {q_rows, kHidden});
    t.add(l + "self_attn.k_proj.weight", {kv_rows, kHidden});
    t.add(l + "self_attn.v_proj.weight", {kv_rows, kHidden});
    t.add(l + "self_attn.o_proj.weight", {kHidden, q_rows});
    // head_dim is read only in this branch; a caller that passes false may give any value for it.
    if (qk_norms) {
        t.add(l + "self_attn.q_norm.weight", {head_dim});
        t.add(l + "self_attn.k_norm.weight", {head_dim});
    }
    // Despite the shared name, this norm acts on the output of attention, while in llama_layer the
    // tensor called post_attention_layernorm is the one before the feed-forward network. That role
    // belongs to pre_feedforward_layernorm here, so a mapping by name alone would confuse the two.
    t.add(l + "post_attention_layernorm.weight", {kHidden});
    t.add(l + "pre_feedforward_layernorm.weight", {kHidden});
    t.add(l + "mlp.gate_proj.weight", {kFfn, kHidden});
    t.add(l + "mlp.up_proj.weight", {kFfn, kHidden});
    t.add(l + "mlp.down_proj.weight", {kHidden, kFfn});
    t.add(l + "post_feedforward_layernorm.weight", {kHidden});
}

// No query or key norms, so the 16 passed as head_dim has no effect on the tensors. The
// configuration does not mention tie_word_embeddings and there is no lm_head.weight, so the output
// has to reuse the embedding. Both soft-capping values are numbers here and null in gemma3.
Checkpoint gemma2() {
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) gemma_layer(t, layer(i), 64, 32, 16, false);
    t.add("model.norm.weight", {kHidden});
    return one_shard(
        R"({"architectures":["Gemma2ForCausalLM"],"attention_bias":false,"attention_dropout":0.0,)"
        R"("attn_logit_softcapping":50.0,"bos_token_id":2,"cache_implementation":"hybrid","eos_token_id":1,)"
        R"("final_logit_softcapping":30.0,"head_dim":16,"hidden_act":"gelu_pytorch_tanh",)"
        R"("hidden_activation":"gelu_pytorch_tanh","hidden_size":64,"initializer_range":0.02,)"
        R"("intermediate_size":128,"max_position_embeddings":8192,"model_type":"gemma2",)"
        R"("num_attention_heads":4,"num_hidden_layers":2,"num_key_value_heads":2,"pad_token_id":0,)"
        R"("query_pre_attn_scalar":16,"rms_norm_eps":1e-06,"rope_theta":10000.0,"sliding_window":4096,)"
        R"("torch_dtype":"float32","transformers_version":"4.42.4","use_cache":true,"vocab_size":32})",
        std::move(t));
}

// A single key-value head makes kv_rows 1 * 16 = 16. eos_token_id is a list of two ids instead of
// one number, and there is a second rotary base, rope_local_base_freq, next to rope_theta. With
// two layers, the sliding-window pattern of 6 never completes a cycle.
Checkpoint gemma3() {
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) gemma_layer(t, layer(i), 64, 16, 16, true);
    t.add("model.norm.weight", {kHidden});
    return one_shard(
        R"({"architectures":["Gemma3ForCausalLM"],"attention_bias":false,"attention_dropout":0.0,)"
        R"("attn_logit_softcapping":null,"bos_token_id":2,"cache_implementation":"hybrid",)"
        R"("eos_token_id":[1,106],"final_logit_softcapping":null,"head_dim":16,)"
        R"("hidden_activation":"gelu_pytorch_tanh","hidden_size":64,"initializer_range":0.02,)"
        R"("intermediate_size":128,"max_position_embeddings":32768,"model_type":"gemma3_text",)"
        R"("num_attention_heads":4,"num_hidden_layers":2,"num_key_value_heads":1,"pad_token_id":0,)"
        R"("query_pre_attn_scalar":16,"rms_norm_eps":1e-06,"rope_local_base_freq":10000,"rope_scaling":null,)"
        R"("rope_theta":1000000,"sliding_window":512,"sliding_window_pattern":6,"torch_dtype":"bfloat16",)"
        R"("transformers_version":"4.50.0.dev0","use_cache":true,"vocab_size":32})",
        std::move(t));
}

// The 4 B release's layout: a text configuration that leaves the head
// counts, the head size, the rotary base and the norm constant to the
// class (8 query heads of 256, 4 key heads), linear rotary scaling; the
// language model and the image side in two weight files.
Checkpoint gemma3_vision() {
    // The files are not split by role: the first holds the embedding, text layer 0 and the image
    // tower, the second holds text layer 1, the final norm and the projector. A reader must
    // therefore gather the text model from both.
    Tensors first, second;
    const std::string text = "language_model.model.", image = "vision_tower.vision_model.";
    first.add(text + "embed_tokens.weight", {kVocab, kHidden});
    // The class defaults decide these shapes: 8 * 256 = 2048 query rows and 4 * 256 = 1024 key and
    // value rows. Dividing the hidden size by the head count would give 64 / 8 = 8 per head, which
    // does not fit the tensors.
    gemma_layer(first, layer(0, text), 8 * 256, 4 * 256, 256, true);
    // The only tensor here with four dimensions; it holds 32 * 3 * 14 * 14 = 18816 values.
    first.add(image + "embeddings.patch_embedding.weight", {32, 3, 14, 14});
    first.add(image + "embeddings.patch_embedding.bias", {32});
    first.add(image + "embeddings.position_embedding.weight", {16, 32});
    first.add(image + "encoder.layers.0.self_attn.q_proj.weight", {32, 32});
    first.add(image + "post_layernorm.weight", {32});
    gemma_layer(second, layer(1, text), 8 * 256, 4 * 256, 256, true);
    second.add(text + "norm.weight", {kHidden});
    // The projector goes from the image width of 32 to the text width of 64.
    second.add("multi_modal_projector.mm_input_projection_weight", {32, kHidden});
    second.add("multi_modal_projector.mm_soft_emb_norm.weight", {32});
    // vocab_size is left out as well, so the 32 rows of the embedding are the only place that
    // gives the vocabulary. The text settings are nested in text_config and the image settings in
    // vision_config, and both have their own hidden_size and num_hidden_layers.
    return {R"({"architectures":["Gemma3ForConditionalGeneration"],"boi_token_index":255999,)"
            R"("eoi_token_index":256000,"eos_token_id":[1,106],"image_token_index":262144,)"
            R"("initializer_range":0.02,"mm_tokens_per_image":256,"model_type":"gemma3",)"
            R"("text_config":{"hidden_size":64,"intermediate_size":128,"model_type":"gemma3_text",)"
            R"("num_hidden_layers":2,"rope_scaling":{"factor":8.0,"rope_type":"linear"},"sliding_window":1024},)"
            R"("torch_dtype":"bfloat16","transformers_version":"4.50.0.dev0",)"
            R"("vision_config":{"hidden_size":32,"image_size":896,"intermediate_size":64,)"
            R"("model_type":"siglip_vision_model","num_attention_heads":2,"num_hidden_layers":1,)"
            R"("patch_size":14,"vision_use_head":false}})",
            {std::move(first.list), std::move(second.list)}};
}

// The same checkpoint as a newer library saves it.
Checkpoint gemma3_vision_new() {
    // Renaming a finished checkpoint keeps each tensor's data, shard and position. Building it
    // with the new names would change the seeds that add takes from them, and the two variants
    // could no longer be compared byte for byte. The configuration stays the same.
    Checkpoint c = gemma3_vision();
    for (auto& shard : c.shards) {
        for (StTensor& t : shard) {
            // The first element spells out the pair type so that the type of the whole list can be
            // deduced; the later ones convert to it.
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"language_model.model.", "model.language_model."},
                                           {"vision_tower.", "model.vision_tower."},
                                           {"multi_modal_projector.", "model.multi_modal_projector."}}) {
                if (t.name.starts_with(from)) {
                    // Only the leading part is replaced:
                    // "language_model.model.layers.0.input_layernorm.weight" becomes
                    // "model.language_model.layers.0.input_layernorm.weight". A name that starts
                    // with none of the three prefixes would stay as it is.
                    t.name = to + t.name.substr(from.size());
                    break;
                }
            }
        }
    }
    return c;
}

// Stores query, key and value in one matrix, and the gate and up projections in another, so a
// converter has to deal with fused tensors.
Checkpoint phi3() {
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) {
        const std::string l = layer(i);
        t.add(l + "input_layernorm.weight", {kHidden});
        // Three blocks of 64 rows, 192 in all. The blocks are equal only because
        // num_key_value_heads equals num_attention_heads (4); with two key-value heads the rows
        // would be 64 + 32 + 32 = 128.
        t.add(l + "self_attn.qkv_proj.weight", {3 * 64, kHidden});
        t.add(l + "self_attn.o_proj.weight", {kHidden, 64});
        t.add(l + "post_attention_layernorm.weight", {kHidden});
        // Two halves of 128 rows, 256 in all, while down_proj still takes 128 inputs because the
        // gate and up results are multiplied together.
        t.add(l + "mlp.gate_up_proj.weight", {2 * kFfn, kHidden});
        t.add(l + "mlp.down_proj.weight", {kHidden, kFfn});
    }
    t.add("model.norm.weight", {kHidden});
    t.add("lm_head.weight", {kVocab, kHidden});
    return one_shard(
        R"({"architectures":["Phi3ForCausalLM"],"attention_bias":false,"attention_dropout":0.0,)"
        R"("auto_map":{"AutoConfig":"configuration_phi3.Phi3Config","AutoModelForCausalLM":"modeling_phi3.Phi3ForCausalLM"},)"
        R"("bos_token_id":1,"embd_pdrop":0.0,"eos_token_id":32000,"hidden_act":"silu","hidden_size":64,)"
        R"("initializer_range":0.02,"intermediate_size":128,"max_position_embeddings":4096,)"
        R"("model_type":"phi3","num_attention_heads":4,"num_hidden_layers":2,"num_key_value_heads":4,)"
        R"("original_max_position_embeddings":4096,"pad_token_id":32000,"resid_pdrop":0.0,)"
        R"("rms_norm_eps":1e-05,"rope_scaling":null,"rope_theta":10000.0,"sliding_window":2047,)"
        R"("tie_word_embeddings":false,"torch_dtype":"bfloat16","transformers_version":"4.40.2",)"
        R"("use_cache":true,"vocab_size":32})",
        std::move(t));
}

// The tensors have the names and shapes of the common decoder with tied embeddings, so only the
// configuration sets this layout apart. Its four multipliers must be carried over:
// attention_multiplier 0.015625 is 1/64, not the usual 1/sqrt(16) = 0.25 for heads of 16.
Checkpoint granite() {
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) llama_layer(t, layer(i), 64, 32);
    t.add("model.norm.weight", {kHidden});
    return one_shard(
        R"({"architectures":["GraniteForCausalLM"],"attention_bias":false,"attention_dropout":0.1,)"
        R"("attention_multiplier":0.015625,"bos_token_id":0,"embedding_multiplier":12.0,"eos_token_id":0,)"
        R"("hidden_act":"silu","hidden_size":64,"initializer_range":0.02,"intermediate_size":128,)"
        R"("logits_scaling":8.0,"max_position_embeddings":4096,"mlp_bias":false,"model_type":"granite",)"
        R"("num_attention_heads":4,"num_hidden_layers":2,"num_key_value_heads":2,"pad_token_id":0,)"
        R"("residual_multiplier":0.22,"rms_norm_eps":1e-05,"rope_scaling":null,"rope_theta":10000.0,)"
        R"("tie_word_embeddings":true,"torch_dtype":"bfloat16","transformers_version":"4.46.0.dev0",)"
        R"("use_cache":true,"vocab_size":32})",
        std::move(t));
}

// Norms come only after the sublayers, so a layer has no input_layernorm and a reader must not
// insist on one. Four key-value heads make all three input projections 64 rows.
Checkpoint olmo2() {
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) {
        const std::string l = layer(i);
        t.add(l + "self_attn.q_proj.weight", {64, kHidden});
        t.add(l + "self_attn.k_proj.weight", {64, kHidden});
        t.add(l + "self_attn.v_proj.weight", {64, kHidden});
        t.add(l + "self_attn.o_proj.weight", {kHidden, 64});
        // Covers the whole projection, 4 heads * 16 = 64 values, so it has to be applied before
        // the rows are split into heads.
        t.add(l + "self_attn.q_norm.weight", {64});
        t.add(l + "self_attn.k_norm.weight", {64});
        t.add(l + "post_attention_layernorm.weight", {kHidden});
        t.add(l + "mlp.gate_proj.weight", {kFfn, kHidden});
        t.add(l + "mlp.up_proj.weight", {kFfn, kHidden});
        t.add(l + "mlp.down_proj.weight", {kHidden, kFfn});
        t.add(l + "post_feedforward_layernorm.weight", {kHidden});
    }
    t.add("model.norm.weight", {kHidden});
    t.add("lm_head.weight", {kVocab, kHidden});
    return one_shard(
        R"({"architectures":["Olmo2ForCausalLM"],"attention_bias":false,"attention_dropout":0.0,)"
        R"("eos_token_id":100257,"hidden_act":"silu","hidden_size":64,"initializer_range":0.02,)"
        R"("intermediate_size":128,"max_position_embeddings":4096,"model_type":"olmo2",)"
        R"("num_attention_heads":4,"num_hidden_layers":2,"num_key_value_heads":4,"pad_token_id":100277,)"
        R"("rms_norm_eps":1e-06,"rope_scaling":null,"rope_theta":500000,"tie_word_embeddings":false,)"
        R"("torch_dtype":"float32","transformers_version":"4.47.0.dev0","use_cache":true,"vocab_size":32})",
        std::move(t));
}

// Tensors as in the common decoder; the special part is the per-layer list no_rope_layers. Despite
// its name, a 1 there means that the layer does use rotary embeddings, so both layers keep them.
// bos_token_id is null, which a reader must take as absent rather than as a number.
Checkpoint smollm3() {
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) llama_layer(t, layer(i), 64, 32);
    t.add("model.norm.weight", {kHidden});
    return one_shard(
        R"({"architectures":["SmolLM3ForCausalLM"],"attention_bias":false,"attention_dropout":0.0,)"
        R"("bos_token_id":null,"eos_token_id":128012,"hidden_act":"silu","hidden_size":64,)"
        R"("initializer_range":0.02,"intermediate_size":128,"layer_types":["full_attention","full_attention"],)"
        R"("max_position_embeddings":65536,"max_window_layers":28,"mlp_bias":false,"model_type":"smollm3",)"
        R"("no_rope_layer_interval":4,"no_rope_layers":[1,1],"num_attention_heads":4,"num_hidden_layers":2,)"
        R"("num_key_value_heads":2,"pad_token_id":128004,"pretraining_tp":2,"rms_norm_eps":1e-06,)"
        R"("rope_scaling":null,"rope_theta":5000000.0,"sliding_window":null,"tie_word_embeddings":true,)"
        R"("torch_dtype":"bfloat16","transformers_version":"4.54.0.dev0","use_cache":false,)"
        R"("use_sliding_window":false,"vocab_size":32})",
        std::move(t));
}

// Every weight except the embedding has a bias, including the norms, and the feed-forward network
// has no gate. The norm constant is called norm_epsilon here instead of rms_norm_eps, and
// rope_theta is not a round number, so rounding it on the way would show.
Checkpoint starcoder2() {
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) {
        const std::string l = layer(i);
        t.add(l + "input_layernorm.weight", {kHidden});
        t.add(l + "input_layernorm.bias", {kHidden});
        for (const char* p : {"q", "k", "v"}) {
            // p points at a one-letter string, so its first character tells the query (4 heads of
            // 16) from key and value (2 heads of 16).
            const uint64_t rows = *p == 'q' ? 64 : 32;
            t.add(l + "self_attn." + p + "_proj.weight", {rows, kHidden});
            t.add(l + "self_attn." + p + "_proj.bias", {rows});
        }
        t.add(l + "self_attn.o_proj.weight", {kHidden, 64});
        t.add(l + "self_attn.o_proj.bias", {kHidden});
        t.add(l + "post_attention_layernorm.weight", {kHidden});
        t.add(l + "post_attention_layernorm.bias", {kHidden});
        // 4 * 64 = 256, which matches intermediate_size in this configuration; kFfn is not used
        // here.
        t.add(l + "mlp.c_fc.weight", {4 * kHidden, kHidden});
        t.add(l + "mlp.c_fc.bias", {4 * kHidden});
        t.add(l + "mlp.c_proj.weight", {kHidden, 4 * kHidden});
        t.add(l + "mlp.c_proj.bias", {kHidden});
    }
    t.add("model.norm.weight", {kHidden});
    t.add("model.norm.bias", {kHidden});
    return one_shard(
        R"({"architectures":["Starcoder2ForCausalLM"],"attention_dropout":0.1,"bos_token_id":0,)"
        R"("embedding_dropout":0.1,"eos_token_id":0,"hidden_act":"gelu_pytorch_tanh","hidden_size":64,)"
        R"("initializer_range":0.018042,"intermediate_size":256,"max_position_embeddings":16384,)"
        R"("mlp_type":"default","model_type":"starcoder2","norm_epsilon":1e-05,"norm_type":"layer_norm",)"
        R"("num_attention_heads":4,"num_hidden_layers":2,"num_key_value_heads":2,"residual_dropout":0.1,)"
        R"("rope_theta":999999.4420358813,"sliding_window":4096,"torch_dtype":"float32",)"
        R"("transformers_version":"4.37.0.dev0","use_bias":true,"use_cache":true,"vocab_size":32})",
        std::move(t));
}

// The experts of one layer: for each, the gate, up and down projections
// under "{l}{prefix}{e}." with these suffixes (gate and up [ffn, hidden],
// down [hidden, ffn]), for experts [from, to).
struct ExpertNames {
    // The fields are filled by position, in the order gate, up, down, which differs from the order
    // in which experts adds the tensors.
    std::string prefix, gate, up, down;
};
// Experts keep their own number whatever range is asked for, so a layer's experts can be spread
// over several shards by calling this with adjoining ranges. An empty range adds nothing.
void experts(Tensors& t, const std::string& l, const ExpertNames& n, uint64_t from, uint64_t to, uint64_t hidden,
             uint64_t ffn) {
    for (uint64_t e = from; e < to; ++e) {
        // For layer 0, kMlpExperts and e = 2 this gives "model.layers.0.mlp.experts.2.", to which
        // the suffixes are joined.
        const std::string x = l + n.prefix + std::to_string(e) + ".";
        t.add(x + n.gate, {ffn, hidden});
        t.add(x + n.down, {hidden, ffn});
        t.add(x + n.up, {ffn, hidden});
    }
}
// Holds std::string members, so it is set up at program start and not at compile time. Builders
// that use it should run from tests, not from a static initializer in another source file, since
// the order between source files is not fixed.
const ExpertNames kMlpExperts = {"mlp.experts.", "gate_proj.weight", "up_proj.weight", "down_proj.weight"};

// Four experts per layer, two used.
Checkpoint mixtral() {
    // Here intermediate_size (128) is the width of each expert, and there is no ordinary
    // feed-forward network beside them.
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) {
        const std::string l = layer(i);
        t.add(l + "input_layernorm.weight", {kHidden});
        t.add(l + "self_attn.q_proj.weight", {64, kHidden});
        t.add(l + "self_attn.k_proj.weight", {32, kHidden});
        t.add(l + "self_attn.v_proj.weight", {32, kHidden});
        t.add(l + "self_attn.o_proj.weight", {kHidden, 64});
        t.add(l + "post_attention_layernorm.weight", {kHidden});
        // The router gives one score per expert, hence four rows; the count must agree with
        // num_local_experts and with the range passed to experts.
        t.add(l + "block_sparse_moe.gate.weight", {4, kHidden});
        // w3 is the up projection and w2 the down projection, so they stand out of numeric order
        // to fit the field order. Swapping them would exchange the shapes [128, 64] and [64, 128].
        experts(t, l, {"block_sparse_moe.experts.", "w1.weight", "w3.weight", "w2.weight"}, 0, 4, kHidden, kFfn);
    }
    t.add("model.norm.weight", {kHidden});
    t.add("lm_head.weight", {kVocab, kHidden});
    return one_shard(
        R"({"architectures":["MixtralForCausalLM"],"attention_dropout":0.0,"bos_token_id":1,"eos_token_id":2,)"
        R"("hidden_act":"silu","hidden_size":64,"initializer_range":0.02,"intermediate_size":128,)"
        R"("max_position_embeddings":32768,"model_type":"mixtral","num_attention_heads":4,)"
        R"("num_experts_per_tok":2,"num_hidden_layers":2,"num_key_value_heads":2,"num_local_experts":4,)"
        R"("output_router_logits":false,"rms_norm_eps":1e-05,"rope_theta":1000000.0,"router_aux_loss_coef":0.02,)"
        R"("sliding_window":null,"tie_word_embeddings":false,"torch_dtype":"bfloat16",)"
        R"("transformers_version":"4.36.0.dev0","use_cache":true,"vocab_size":32})",
        std::move(t));
}

// Rows of 256 values, so that the k-quants store super-blocks: four
// experts of 32 per layer, two used; per-head query and key norms.
Checkpoint qwen3moe() {
    // Shadows the role of kHidden for this builder alone. The head size must come from head_dim,
    // because 256 / 4 = 64 is not the 16 that the 64 query rows and the norms are made for.
    constexpr uint64_t hidden = 256;
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, hidden});
    for (uint64_t i = 0; i < kLayers; ++i) {
        const std::string l = layer(i);
        t.add(l + "input_layernorm.weight", {hidden});
        t.add(l + "self_attn.q_proj.weight", {64, hidden});
        t.add(l + "self_attn.k_proj.weight", {32, hidden});
        t.add(l + "self_attn.v_proj.weight", {32, hidden});
        // Rows of o_proj hold 64 values, and those of the experts' down projections 32, so these
        // tensors fall short of a 256-value super-block even here.
        t.add(l + "self_attn.o_proj.weight", {hidden, 64});
        t.add(l + "self_attn.q_norm.weight", {16});
        t.add(l + "self_attn.k_norm.weight", {16});
        t.add(l + "post_attention_layernorm.weight", {hidden});
        t.add(l + "mlp.gate.weight", {4, hidden});
        // Experts are 32 wide, as moe_intermediate_size says; intermediate_size is 128 and
        // describes no tensor in this checkpoint. decoder_sparse_step 1 with an empty
        // mlp_only_layers makes both layers use experts.
        experts(t, l, kMlpExperts, 0, 4, hidden, 32);
    }
    t.add("model.norm.weight", {hidden});
    t.add("lm_head.weight", {kVocab, hidden});
    return one_shard(
        R"({"architectures":["Qwen3MoeForCausalLM"],"attention_bias":false,"attention_dropout":0.0,)"
        R"("bos_token_id":151643,"decoder_sparse_step":1,"eos_token_id":151645,"head_dim":16,"hidden_act":"silu",)"
        R"("hidden_size":256,"initializer_range":0.02,"intermediate_size":128,"max_position_embeddings":40960,)"
        R"("max_window_layers":48,"mlp_only_layers":[],"model_type":"qwen3_moe","moe_intermediate_size":32,)"
        R"("norm_topk_prob":true,"num_attention_heads":4,"num_experts":4,"num_experts_per_tok":2,)"
        R"("num_hidden_layers":2,"num_key_value_heads":2,"output_router_logits":false,"rms_norm_eps":1e-06,)"
        R"("rope_scaling":null,"rope_theta":1000000.0,"router_aux_loss_coef":0.001,"sliding_window":null,)"
        R"("tie_word_embeddings":false,"torch_dtype":"bfloat16","transformers_version":"4.51.0",)"
        R"("use_cache":true,"use_sliding_window":false,"vocab_size":32})",
        std::move(t));
}

// Query and key norms over the whole projection; four experts of 32 per
// layer, two used.
Checkpoint olmoe() {
    // The expert width stands in intermediate_size itself (32), with no moe_intermediate_size as
    // in qwen3moe. A reader has to know which of the two keys applies to a layout.
    Tensors t;
    t.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) {
        const std::string l = layer(i);
        t.add(l + "input_layernorm.weight", {kHidden});
        t.add(l + "self_attn.q_proj.weight", {64, kHidden});
        t.add(l + "self_attn.k_proj.weight", {64, kHidden});
        t.add(l + "self_attn.v_proj.weight", {64, kHidden});
        t.add(l + "self_attn.o_proj.weight", {kHidden, 64});
        // 64 values for 4 heads of 16, unlike the 16 of qwen3moe, although the tensor names are
        // the same.
        t.add(l + "self_attn.q_norm.weight", {64});
        t.add(l + "self_attn.k_norm.weight", {64});
        t.add(l + "post_attention_layernorm.weight", {kHidden});
        t.add(l + "mlp.gate.weight", {4, kHidden});
        experts(t, l, kMlpExperts, 0, 4, kHidden, 32);
    }
    t.add("model.norm.weight", {kHidden});
    t.add("lm_head.weight", {kVocab, kHidden});
    return one_shard(
        R"({"architectures":["OlmoeForCausalLM"],"attention_bias":false,"attention_dropout":0.0,"clip_qkv":null,)"
        R"("eos_token_id":50279,"hidden_act":"silu","hidden_size":64,"initializer_range":0.02,)"
        R"("intermediate_size":32,"max_position_embeddings":4096,"model_type":"olmoe","norm_topk_prob":false,)"
        R"("num_attention_heads":4,"num_experts":4,"num_experts_per_tok":2,"num_hidden_layers":2,)"
        R"("num_key_value_heads":4,"output_router_logits":false,"pad_token_id":1,"rms_norm_eps":1e-05,)"
        R"("rope_scaling":null,"rope_theta":10000.0,"router_aux_loss_coef":0.01,"tie_word_embeddings":false,)"
        R"("torch_dtype":"bfloat16","transformers_version":"4.43.0.dev0","use_cache":true,"vocab_size":32})",
        std::move(t));
}

// Attention biases, four experts of 32 per layer (two used) and a shared
// expert of 64 with its gate; two weight files, the first layer's experts
// split between them.
Checkpoint qwen2moe() {
    // The two lists become model-00001-of-00002 and model-00002-of-00002 when written.
    Tensors first, second;
    first.add("model.embed_tokens.weight", {kVocab, kHidden});
    for (uint64_t i = 0; i < kLayers; ++i) {
        const std::string l = layer(i);
        // Layer 0 goes mostly to the first file and layer 1 entirely to the second.
        Tensors& t = i == 0 ? first : second;
        t.add(l + "input_layernorm.weight", {kHidden});
        t.add(l + "self_attn.q_proj.weight", {64, kHidden});
        t.add(l + "self_attn.q_proj.bias", {64});
        t.add(l + "self_attn.k_proj.weight", {32, kHidden});
        t.add(l + "self_attn.k_proj.bias", {32});
        t.add(l + "self_attn.v_proj.weight", {32, kHidden});
        t.add(l + "self_attn.v_proj.bias", {32});
        t.add(l + "self_attn.o_proj.weight", {kHidden, 64});
        t.add(l + "post_attention_layernorm.weight", {kHidden});
        t.add(l + "mlp.gate.weight", {4, kHidden});
        experts(t, l, kMlpExperts, 0, 2, kHidden, 32);
        // Always the second file: for layer 0 this parts experts 0 and 1 from 2 and 3, while for
        // layer 1 the four follow one another. Code that stacks a layer's experts into one tensor
        // must therefore be able to read from both files.
        experts(second, l, kMlpExperts, 2, 4, kHidden, 32);
        // The shared expert is 64 wide, from shared_expert_intermediate_size, against 32 for the
        // routed ones. For layer 0 it also lies in a different file from the router.
        second.add(l + "mlp.shared_expert.gate_proj.weight", {64, kHidden});
        second.add(l + "mlp.shared_expert.up_proj.weight", {64, kHidden});
        second.add(l + "mlp.shared_expert.down_proj.weight", {kHidden, 64});
        // A single row: one score that scales the shared expert's output, separate from the
        // router's four.
        second.add(l + "mlp.shared_expert_gate.weight", {1, kHidden});
    }
    second.add("model.norm.weight", {kHidden});
    second.add("lm_head.weight", {kVocab, kHidden});
    return {R"({"architectures":["Qwen2MoeForCausalLM"],"attention_dropout":0.0,"bos_token_id":151643,)"
            R"("decoder_sparse_step":1,"eos_token_id":151643,"hidden_act":"silu","hidden_size":64,)"
            R"("initializer_range":0.02,"intermediate_size":128,"max_position_embeddings":8192,)"
            R"("max_window_layers":21,"model_type":"qwen2_moe","moe_intermediate_size":32,"norm_topk_prob":false,)"
            R"("num_attention_heads":4,"num_experts":4,"num_experts_per_tok":2,"num_hidden_layers":2,)"
            R"("num_key_value_heads":2,"output_router_logits":false,"rms_norm_eps":1e-06,"rope_theta":1000000.0,)"
            R"("router_aux_loss_coef":0.001,"shared_expert_intermediate_size":64,"sliding_window":32768,)"
            R"("tie_word_embeddings":false,"torch_dtype":"bfloat16","transformers_version":"4.39.0.dev0",)"
            R"("use_cache":true,"use_sliding_window":false,"vocab_size":32})",
            {std::move(first.list), std::move(second.list)}};
}

// Holds a function instead of a finished checkpoint, so the table can be a compile-time constant
// and tensors are generated only for the entry asked for.
struct Named {
    std::string_view name;
    Checkpoint (*make)();
};
constexpr Named kCheckpoints[] = {
    {"qwen2", qwen2},     {"qwen3", qwen3},       {"llama", llama},   {"mistral", mistral},
    {"gemma2", gemma2},   {"gemma3", gemma3},     {"gemma3-vision", gemma3_vision},
    {"phi3", phi3},       {"granite", granite},   {"olmo2", olmo2},   {"smollm3", smollm3},
    {"starcoder2", starcoder2},                   {"mixtral", mixtral},
    {"qwen3moe", qwen3moe},                       {"olmoe", olmoe},   {"qwen2moe", qwen2moe},
    {"gemma3-vision-new", gemma3_vision_new},
};

}  // namespace

// The name must match exactly. An unknown one marks the running test as failed but does not stop
// it, and the caller goes on with an empty checkpoint.
Checkpoint family_checkpoint(std::string_view name) {
    for (const Named& n : kCheckpoints) {
        if (n.name == name) return n.make();
    }
    ADD_FAILURE() << "no checkpoint " << name;
    return {};
}

// Gives the names in table order, 16 of the 17 entries. The renamed variant is left out of the
// list yet can still be had from family_checkpoint by its name, so a new table entry joins every
// test that loops over this list.
std::vector<std::string> family_checkpoint_names() {
    std::vector<std::string> out;
    for (const Named& n : kCheckpoints) {
        if (n.name != "gemma3-vision-new") out.emplace_back(n.name);
    }
    return out;
}

// Returns the names of the files written, relative to dir: the configuration first, then either
// the single weight file or the index followed by the shards in order.
std::vector<std::string> write_checkpoint(const std::string& dir, const Checkpoint& checkpoint) {
    // Must come first, as all the files below are written into this directory.
    make_dirs(dir);
    write_file(dir + "/config.json", checkpoint.config);
    std::vector<std::string> names = {"config.json"};
    const size_t n = checkpoint.shards.size();
    // A single shard gets the plain name and no index. Any other count takes the path below, so an
    // empty checkpoint leaves a configuration and an index with an empty weight_map.
    if (n == 1) {
        write_safetensors(dir + "/model.safetensors", checkpoint.shards[0]);
        names.push_back("model.safetensors");
        return names;
    }
    // Leaves two objects open, the outer one and weight_map; they are closed when the file is
    // written.
    std::string index = R"({"metadata":{},"weight_map":{)";
    std::vector<std::string> shards;
    for (size_t i = 0; i < n; ++i) {
        char name[64];
        // Numbers count from 1 and are padded to five digits, as in
        // model-00001-of-00002.safetensors. Even two 20-digit numbers would need only 63 bytes
        // with the terminator, so the buffer is large enough.
        std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", i + 1, n);
        shards.emplace_back(name);
        write_safetensors(dir + "/" + name, checkpoint.shards[i]);
        for (const StTensor& t : checkpoint.shards[i]) {
            // The text ends in an opening brace only before the first entry, so this puts commas
            // between entries, also across shards, and none at the start.
            if (index.back() != '{') index += ',';
            // Names go in without JSON escaping, so they must hold no quotes or backslashes, and
            // they must be unique over all shards or the map would repeat a key.
            index += "\"" + t.name + "\":\"" + name + "\"";
        }
    }
    write_file(dir + "/model.safetensors.index.json", index + "}}");
    names.push_back("model.safetensors.index.json");
    // The shard names were kept apart until now so that the index precedes them in the result.
    names.insert(names.end(), shards.begin(), shards.end());
    return names;
}

}  // namespace ktest
