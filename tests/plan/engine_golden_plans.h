// The golden plans of the engine profile's families: the tiny checkpoints
// of support/family_checkpoints.h planned with KELVAMOOR_PROFILE=engine to
// q4_k_m, as ktest::plan_text prints them; "{m}" stands for the
// checkpoint's folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Checkpoint name, golden plan.
inline const std::vector<std::pair<std::string, std::string>> kEngineGoldens = {
    // Qwen2.5 with yarn scaling: the attention biases named and F32, the yarn records after
    // the rotary base.
    {"qwen2", R"(record general.architecture=str:qwen2
record general.name=str:qwen2-tiny
record qwen2.block_count=u32:2
record qwen2.embedding_length=u32:64
record qwen2.attention.head_count=u32:4
record qwen2.attention.head_count_kv=u32:2
record qwen2.feed_forward_length=u32:128
record qwen2.context_length=u32:32768
record qwen2.vocab_size=u32:32
record qwen2.attention.layer_norm_rms_epsilon=f32:9.99999997e-07
record qwen2.rope.freq_base=f32:1000000
record qwen2.rope.dimension_count=u32:16
record qwen2.rope.scaling.type=str:yarn
record qwen2.rope.scaling.factor=f32:4
record qwen2.rope.scaling.original_context_length=u32:32768
record qwen2.attention.key_length=u32:16
record qwen2.attention.value_length=u32:16
record general.file_type=u32:15
shard model.safetensors data@2616 size 155320
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @2240+1408 after 2240
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @3648+256 after 3648
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @4224+8192 -> Q5_0[64,64] @3904+2816 after 3904
tensor blk.0.attn_q.bias role attn_q.bias layer 0 <- 0:model.layers.0.self_attn.q_proj.bias BF16[64] @12416+128 -> F32[64] @6720+256 after 6720
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[32,64] @12544+4096 -> Q5_0[32,64] @6976+1408 after 6976
tensor blk.0.attn_k.bias role attn_k.bias layer 0 <- 0:model.layers.0.self_attn.k_proj.bias BF16[32] @16640+64 -> F32[32] @8384+128 after 8384
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[32,64] @16704+4096 -> Q8_0[32,64] @8512+2176 after 8512
tensor blk.0.attn_v.bias role attn_v.bias layer 0 <- 0:model.layers.0.self_attn.v_proj.bias BF16[32] @20800+64 -> F32[32] @10688+128 after 10688
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @20864+8192 -> Q5_0[64,64] @10816+2816 after 10816
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @29056+128 -> F32[64] @13632+256 after 13632
tensor blk.0.ffn_gate.weight role ffn_gate.weight layer 0 <- 0:model.layers.0.mlp.gate_proj.weight BF16[128,64] @29184+16384 -> Q5_0[128,64] @13888+5632 after 13888
tensor blk.0.ffn_up.weight role ffn_up.weight layer 0 <- 0:model.layers.0.mlp.up_proj.weight BF16[128,64] @45568+16384 -> Q5_0[128,64] @19520+5632 after 19520
tensor blk.0.ffn_down.weight role ffn_down.weight layer 0 <- 0:model.layers.0.mlp.down_proj.weight BF16[64,128] @61952+16384 -> Q8_0[64,128] @25152+8704 after 25152
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[64] @78336+128 -> F32[64] @33856+256 after 33856
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,64] @78464+8192 -> Q5_0[64,64] @34112+2816 after 34112
tensor blk.1.attn_q.bias role attn_q.bias layer 1 <- 0:model.layers.1.self_attn.q_proj.bias BF16[64] @86656+128 -> F32[64] @36928+256 after 36928
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[32,64] @86784+4096 -> Q5_0[32,64] @37184+1408 after 37184
tensor blk.1.attn_k.bias role attn_k.bias layer 1 <- 0:model.layers.1.self_attn.k_proj.bias BF16[32] @90880+64 -> F32[32] @38592+128 after 38592
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[32,64] @90944+4096 -> Q5_0[32,64] @38720+1408 after 38720
tensor blk.1.attn_v.bias role attn_v.bias layer 1 <- 0:model.layers.1.self_attn.v_proj.bias BF16[32] @95040+64 -> F32[32] @40128+128 after 40128
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @95104+8192 -> Q5_0[64,64] @40256+2816 after 40256
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @103296+128 -> F32[64] @43072+256 after 43072
tensor blk.1.ffn_gate.weight role ffn_gate.weight layer 1 <- 0:model.layers.1.mlp.gate_proj.weight BF16[128,64] @103424+16384 -> Q5_0[128,64] @43328+5632 after 43328
tensor blk.1.ffn_up.weight role ffn_up.weight layer 1 <- 0:model.layers.1.mlp.up_proj.weight BF16[128,64] @119808+16384 -> Q5_0[128,64] @48960+5632 after 48960
tensor blk.1.ffn_down.weight role ffn_down.weight layer 1 <- 0:model.layers.1.mlp.down_proj.weight BF16[64,128] @136192+16384 -> Q5_0[64,128] @54592+5632 after 54592
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @152576+128 -> F32[64] @60224+256 after 60224
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 2240, file 60480
)"},
    // Llama 3.2 with llama3 scaling: the divisors computed as rope_freqs.weight before every
    // other tensor, no scaling records; the query and key rows paired; the rotary buffers an
    // old exporter kept, left out.
    {"llama", R"(record general.architecture=str:llama
record general.name=str:llama-tiny
record llama.block_count=u32:2
record llama.embedding_length=u32:64
record llama.attention.head_count=u32:4
record llama.attention.head_count_kv=u32:2
record llama.feed_forward_length=u32:128
record llama.context_length=u32:131072
record llama.vocab_size=u32:32
record llama.attention.layer_norm_rms_epsilon=f32:9.99999975e-06
record llama.rope.freq_base=f32:500000
record llama.rope.dimension_count=u32:16
record llama.attention.key_length=u32:16
record llama.attention.value_length=u32:16
record general.file_type=u32:15
shard model.safetensors data@2240 size 154464
tensor rope_freqs.weight role rope_freqs.weight <- computed [1,1,1,1,3.29226208,32,32,32] -> F32[8] @1856+32 after 1856
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @1888+1408 after 1888
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @3296+256 after 3296
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @4224+8192 -> Q5_0[64,64] @3552+2816 after 3552 rows of 64 interleaved in heads of 16
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[32,64] @12416+4096 -> Q5_0[32,64] @6368+1408 after 6368 rows of 64 interleaved in heads of 16
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[32,64] @16512+4096 -> Q8_0[32,64] @7776+2176 after 7776
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @20608+8192 -> Q5_0[64,64] @9952+2816 after 9952
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @28800+128 -> F32[64] @12768+256 after 12768
tensor blk.0.ffn_gate.weight role ffn_gate.weight layer 0 <- 0:model.layers.0.mlp.gate_proj.weight BF16[128,64] @28928+16384 -> Q5_0[128,64] @13024+5632 after 13024
tensor blk.0.ffn_up.weight role ffn_up.weight layer 0 <- 0:model.layers.0.mlp.up_proj.weight BF16[128,64] @45312+16384 -> Q5_0[128,64] @18656+5632 after 18656
tensor blk.0.ffn_down.weight role ffn_down.weight layer 0 <- 0:model.layers.0.mlp.down_proj.weight BF16[64,128] @61696+16384 -> Q8_0[64,128] @24288+8704 after 24288
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[64] @78096+128 -> F32[64] @32992+256 after 32992
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,64] @78224+8192 -> Q5_0[64,64] @33248+2816 after 33248 rows of 64 interleaved in heads of 16
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[32,64] @86416+4096 -> Q5_0[32,64] @36064+1408 after 36064 rows of 64 interleaved in heads of 16
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[32,64] @90512+4096 -> Q5_0[32,64] @37472+1408 after 37472
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @94608+8192 -> Q5_0[64,64] @38880+2816 after 38880
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @102800+128 -> F32[64] @41696+256 after 41696
tensor blk.1.ffn_gate.weight role ffn_gate.weight layer 1 <- 0:model.layers.1.mlp.gate_proj.weight BF16[128,64] @102928+16384 -> Q5_0[128,64] @41952+5632 after 41952
tensor blk.1.ffn_up.weight role ffn_up.weight layer 1 <- 0:model.layers.1.mlp.up_proj.weight BF16[128,64] @119312+16384 -> Q5_0[128,64] @47584+5632 after 47584
tensor blk.1.ffn_down.weight role ffn_down.weight layer 1 <- 0:model.layers.1.mlp.down_proj.weight BF16[64,128] @135696+16384 -> Q5_0[64,128] @53216+5632 after 53216
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @152096+128 -> F32[64] @58848+256 after 58848
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
note [kelvamoor] ВНИМАНИЕ: у тензора model.layers.0.self_attn.rotary_emb.inv_freq нет имени в раскладке llama — не записан.
note [kelvamoor] ВНИМАНИЕ: у тензора model.layers.1.self_attn.rotary_emb.inv_freq нет имени в раскладке llama — не записан.
header 1856, file 59104
)"},
    // Gemma 2: the four norms of a layer by their names, every norm 1 + w, the softcapping
    // and the sliding window.
    {"gemma2", R"(record general.architecture=str:gemma2
record general.name=str:gemma2-tiny
record gemma2.block_count=u32:2
record gemma2.embedding_length=u32:64
record gemma2.attention.head_count=u32:4
record gemma2.attention.head_count_kv=u32:2
record gemma2.feed_forward_length=u32:128
record gemma2.context_length=u32:8192
record gemma2.vocab_size=u32:32
record gemma2.attention.layer_norm_rms_epsilon=f32:9.99999997e-07
record gemma2.rope.freq_base=f32:10000
record gemma2.rope.dimension_count=u32:16
record gemma2.attention.key_length=u32:16
record gemma2.attention.value_length=u32:16
record general.file_type=u32:15
record gemma2.attn_logit_softcapping=f32:50
record gemma2.final_logit_softcapping=f32:30
record gemma2.attention.sliding_window=u32:4096
shard model.safetensors data@2464 size 155168
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @2208+1408 after 2208
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @3616+256 after 3616 plus one
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @4224+8192 -> Q5_0[64,64] @3872+2816 after 3872
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[32,64] @12416+4096 -> Q5_0[32,64] @6688+1408 after 6688
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[32,64] @16512+4096 -> Q8_0[32,64] @8096+2176 after 8096
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @20608+8192 -> Q5_0[64,64] @10272+2816 after 10272
tensor blk.0.post_attention_norm.weight role post_attention_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @28800+128 -> F32[64] @13088+256 after 13088 plus one
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.pre_feedforward_layernorm.weight BF16[64] @28928+128 -> F32[64] @13344+256 after 13344 plus one
tensor blk.0.ffn_gate.weight role ffn_gate.weight layer 0 <- 0:model.layers.0.mlp.gate_proj.weight BF16[128,64] @29056+16384 -> Q5_0[128,64] @13600+5632 after 13600
tensor blk.0.ffn_up.weight role ffn_up.weight layer 0 <- 0:model.layers.0.mlp.up_proj.weight BF16[128,64] @45440+16384 -> Q5_0[128,64] @19232+5632 after 19232
tensor blk.0.ffn_down.weight role ffn_down.weight layer 0 <- 0:model.layers.0.mlp.down_proj.weight BF16[64,128] @61824+16384 -> Q8_0[64,128] @24864+8704 after 24864
tensor blk.0.post_ffw_norm.weight role post_ffw_norm.weight layer 0 <- 0:model.layers.0.post_feedforward_layernorm.weight BF16[64] @78208+128 -> F32[64] @33568+256 after 33568 plus one
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[64] @78336+128 -> F32[64] @33824+256 after 33824 plus one
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,64] @78464+8192 -> Q5_0[64,64] @34080+2816 after 34080
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[32,64] @86656+4096 -> Q5_0[32,64] @36896+1408 after 36896
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[32,64] @90752+4096 -> Q5_0[32,64] @38304+1408 after 38304
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @94848+8192 -> Q5_0[64,64] @39712+2816 after 39712
tensor blk.1.post_attention_norm.weight role post_attention_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @103040+128 -> F32[64] @42528+256 after 42528 plus one
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.pre_feedforward_layernorm.weight BF16[64] @103168+128 -> F32[64] @42784+256 after 42784 plus one
tensor blk.1.ffn_gate.weight role ffn_gate.weight layer 1 <- 0:model.layers.1.mlp.gate_proj.weight BF16[128,64] @103296+16384 -> Q5_0[128,64] @43040+5632 after 43040
tensor blk.1.ffn_up.weight role ffn_up.weight layer 1 <- 0:model.layers.1.mlp.up_proj.weight BF16[128,64] @119680+16384 -> Q5_0[128,64] @48672+5632 after 48672
tensor blk.1.ffn_down.weight role ffn_down.weight layer 1 <- 0:model.layers.1.mlp.down_proj.weight BF16[64,128] @136064+16384 -> Q5_0[64,128] @54304+5632 after 54304
tensor blk.1.post_ffw_norm.weight role post_ffw_norm.weight layer 1 <- 0:model.layers.1.post_feedforward_layernorm.weight BF16[64] @152448+128 -> F32[64] @59936+256 after 59936 plus one
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @152576+128 -> F32[64] @60192+256 after 60192 plus one
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 2208, file 60448
)"},
    // Gemma 3 (text): as Gemma 2 with the per-head query and key norms 1 + w too; the
    // sliding window.
    {"gemma3", R"(record general.architecture=str:gemma3
record general.name=str:gemma3-tiny
record gemma3.block_count=u32:2
record gemma3.embedding_length=u32:64
record gemma3.attention.head_count=u32:4
record gemma3.attention.head_count_kv=u32:1
record gemma3.feed_forward_length=u32:128
record gemma3.context_length=u32:32768
record gemma3.vocab_size=u32:32
record gemma3.attention.layer_norm_rms_epsilon=f32:9.99999997e-07
record gemma3.rope.freq_base=f32:1000000
record gemma3.rope.dimension_count=u32:16
record gemma3.attention.key_length=u32:16
record gemma3.attention.value_length=u32:16
record general.file_type=u32:15
record gemma3.attention.sliding_window=u32:512
shard model.safetensors data@2864 size 147504
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @2336+1408 after 2336
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @3744+256 after 3744 plus one
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @4224+8192 -> Q5_0[64,64] @4000+2816 after 4000
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[16,64] @12416+2048 -> Q5_0[16,64] @6816+704 after 6816
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[16,64] @14464+2048 -> Q8_0[16,64] @7520+1088 after 7520
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @16512+8192 -> Q5_0[64,64] @8608+2816 after 8608
tensor blk.0.attn_q_norm.weight role attn_q_norm.weight layer 0 <- 0:model.layers.0.self_attn.q_norm.weight BF16[16] @24704+32 -> F32[16] @11424+64 after 11424 plus one
tensor blk.0.attn_k_norm.weight role attn_k_norm.weight layer 0 <- 0:model.layers.0.self_attn.k_norm.weight BF16[16] @24736+32 -> F32[16] @11488+64 after 11488 plus one
tensor blk.0.post_attention_norm.weight role post_attention_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @24768+128 -> F32[64] @11552+256 after 11552 plus one
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.pre_feedforward_layernorm.weight BF16[64] @24896+128 -> F32[64] @11808+256 after 11808 plus one
tensor blk.0.ffn_gate.weight role ffn_gate.weight layer 0 <- 0:model.layers.0.mlp.gate_proj.weight BF16[128,64] @25024+16384 -> Q5_0[128,64] @12064+5632 after 12064
tensor blk.0.ffn_up.weight role ffn_up.weight layer 0 <- 0:model.layers.0.mlp.up_proj.weight BF16[128,64] @41408+16384 -> Q5_0[128,64] @17696+5632 after 17696
tensor blk.0.ffn_down.weight role ffn_down.weight layer 0 <- 0:model.layers.0.mlp.down_proj.weight BF16[64,128] @57792+16384 -> Q8_0[64,128] @23328+8704 after 23328
tensor blk.0.post_ffw_norm.weight role post_ffw_norm.weight layer 0 <- 0:model.layers.0.post_feedforward_layernorm.weight BF16[64] @74176+128 -> F32[64] @32032+256 after 32032 plus one
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[64] @74304+128 -> F32[64] @32288+256 after 32288 plus one
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,64] @74432+8192 -> Q5_0[64,64] @32544+2816 after 32544
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[16,64] @82624+2048 -> Q5_0[16,64] @35360+704 after 35360
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[16,64] @84672+2048 -> Q5_0[16,64] @36064+704 after 36064
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @86720+8192 -> Q5_0[64,64] @36768+2816 after 36768
tensor blk.1.attn_q_norm.weight role attn_q_norm.weight layer 1 <- 0:model.layers.1.self_attn.q_norm.weight BF16[16] @94912+32 -> F32[16] @39584+64 after 39584 plus one
tensor blk.1.attn_k_norm.weight role attn_k_norm.weight layer 1 <- 0:model.layers.1.self_attn.k_norm.weight BF16[16] @94944+32 -> F32[16] @39648+64 after 39648 plus one
tensor blk.1.post_attention_norm.weight role post_attention_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @94976+128 -> F32[64] @39712+256 after 39712 plus one
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.pre_feedforward_layernorm.weight BF16[64] @95104+128 -> F32[64] @39968+256 after 39968 plus one
tensor blk.1.ffn_gate.weight role ffn_gate.weight layer 1 <- 0:model.layers.1.mlp.gate_proj.weight BF16[128,64] @95232+16384 -> Q5_0[128,64] @40224+5632 after 40224
tensor blk.1.ffn_up.weight role ffn_up.weight layer 1 <- 0:model.layers.1.mlp.up_proj.weight BF16[128,64] @111616+16384 -> Q5_0[128,64] @45856+5632 after 45856
tensor blk.1.ffn_down.weight role ffn_down.weight layer 1 <- 0:model.layers.1.mlp.down_proj.weight BF16[64,128] @128000+16384 -> Q5_0[64,128] @51488+5632 after 51488
tensor blk.1.post_ffw_norm.weight role post_ffw_norm.weight layer 1 <- 0:model.layers.1.post_feedforward_layernorm.weight BF16[64] @144384+128 -> F32[64] @57120+256 after 57120 plus one
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @144512+128 -> F32[64] @57376+256 after 57376 plus one
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 2336, file 57632
)"},
    // Gemma 3 with its image side, in two weight files: the text model read as "model.", the
    // head counts, head size, rotary base, norm constant and context from the class's own
    // values, linear scaling, the image side left out with one note.
    {"gemma3-vision", R"(record general.architecture=str:gemma3
record general.name=str:gemma3-vision-tiny
record gemma3.block_count=u32:2
record gemma3.embedding_length=u32:64
record gemma3.attention.head_count=u32:8
record gemma3.attention.head_count_kv=u32:4
record gemma3.feed_forward_length=u32:128
record gemma3.context_length=u32:131072
record gemma3.vocab_size=u32:32
record gemma3.attention.layer_norm_rms_epsilon=f32:9.99999997e-07
record gemma3.rope.freq_base=f32:1000000
record gemma3.rope.dimension_count=u32:256
record gemma3.rope.scaling.type=str:linear
record gemma3.rope.scaling.factor=f32:8
record gemma3.attention.key_length=u32:256
record gemma3.attention.value_length=u32:256
record general.file_type=u32:15
record gemma3.attention.sliding_window=u32:1024
shard model-00001-of-00002.safetensors data@2304 size 884352
shard model-00002-of-00002.safetensors data@1888 size 843296
tensor token_embd.weight role token_embd.weight <- 0:language_model.model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @2432+1408 after 2432
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:language_model.model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @3840+256 after 3840 plus one
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:language_model.model.layers.0.self_attn.q_proj.weight BF16[2048,64] @4224+262144 -> Q5_0[2048,64] @4096+90112 after 4096
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:language_model.model.layers.0.self_attn.k_proj.weight BF16[1024,64] @266368+131072 -> Q5_0[1024,64] @94208+45056 after 94208
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:language_model.model.layers.0.self_attn.v_proj.weight BF16[1024,64] @397440+131072 -> Q8_0[1024,64] @139264+69632 after 139264
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:language_model.model.layers.0.self_attn.o_proj.weight BF16[64,2048] @528512+262144 -> Q4_K[64,2048] @208896+73728 after 208896
tensor blk.0.attn_q_norm.weight role attn_q_norm.weight layer 0 <- 0:language_model.model.layers.0.self_attn.q_norm.weight BF16[256] @790656+512 -> F32[256] @282624+1024 after 282624 plus one
tensor blk.0.attn_k_norm.weight role attn_k_norm.weight layer 0 <- 0:language_model.model.layers.0.self_attn.k_norm.weight BF16[256] @791168+512 -> F32[256] @283648+1024 after 283648 plus one
tensor blk.0.post_attention_norm.weight role post_attention_norm.weight layer 0 <- 0:language_model.model.layers.0.post_attention_layernorm.weight BF16[64] @791680+128 -> F32[64] @284672+256 after 284672 plus one
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:language_model.model.layers.0.pre_feedforward_layernorm.weight BF16[64] @791808+128 -> F32[64] @284928+256 after 284928 plus one
tensor blk.0.ffn_gate.weight role ffn_gate.weight layer 0 <- 0:language_model.model.layers.0.mlp.gate_proj.weight BF16[128,64] @791936+16384 -> Q5_0[128,64] @285184+5632 after 285184
tensor blk.0.ffn_up.weight role ffn_up.weight layer 0 <- 0:language_model.model.layers.0.mlp.up_proj.weight BF16[128,64] @808320+16384 -> Q5_0[128,64] @290816+5632 after 290816
tensor blk.0.ffn_down.weight role ffn_down.weight layer 0 <- 0:language_model.model.layers.0.mlp.down_proj.weight BF16[64,128] @824704+16384 -> Q8_0[64,128] @296448+8704 after 296448
tensor blk.0.post_ffw_norm.weight role post_ffw_norm.weight layer 0 <- 0:language_model.model.layers.0.post_feedforward_layernorm.weight BF16[64] @841088+128 -> F32[64] @305152+256 after 305152 plus one
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 1:language_model.model.layers.1.input_layernorm.weight BF16[64] @0+128 -> F32[64] @305408+256 after 305408 plus one
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 1:language_model.model.layers.1.self_attn.q_proj.weight BF16[2048,64] @128+262144 -> Q5_0[2048,64] @305664+90112 after 305664
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 1:language_model.model.layers.1.self_attn.k_proj.weight BF16[1024,64] @262272+131072 -> Q5_0[1024,64] @395776+45056 after 395776
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 1:language_model.model.layers.1.self_attn.v_proj.weight BF16[1024,64] @393344+131072 -> Q5_0[1024,64] @440832+45056 after 440832
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 1:language_model.model.layers.1.self_attn.o_proj.weight BF16[64,2048] @524416+262144 -> Q4_K[64,2048] @485888+73728 after 485888
tensor blk.1.attn_q_norm.weight role attn_q_norm.weight layer 1 <- 1:language_model.model.layers.1.self_attn.q_norm.weight BF16[256] @786560+512 -> F32[256] @559616+1024 after 559616 plus one
tensor blk.1.attn_k_norm.weight role attn_k_norm.weight layer 1 <- 1:language_model.model.layers.1.self_attn.k_norm.weight BF16[256] @787072+512 -> F32[256] @560640+1024 after 560640 plus one
tensor blk.1.post_attention_norm.weight role post_attention_norm.weight layer 1 <- 1:language_model.model.layers.1.post_attention_layernorm.weight BF16[64] @787584+128 -> F32[64] @561664+256 after 561664 plus one
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 1:language_model.model.layers.1.pre_feedforward_layernorm.weight BF16[64] @787712+128 -> F32[64] @561920+256 after 561920 plus one
tensor blk.1.ffn_gate.weight role ffn_gate.weight layer 1 <- 1:language_model.model.layers.1.mlp.gate_proj.weight BF16[128,64] @787840+16384 -> Q5_0[128,64] @562176+5632 after 562176
tensor blk.1.ffn_up.weight role ffn_up.weight layer 1 <- 1:language_model.model.layers.1.mlp.up_proj.weight BF16[128,64] @804224+16384 -> Q5_0[128,64] @567808+5632 after 567808
tensor blk.1.ffn_down.weight role ffn_down.weight layer 1 <- 1:language_model.model.layers.1.mlp.down_proj.weight BF16[64,128] @820608+16384 -> Q5_0[64,128] @573440+5632 after 573440
tensor blk.1.post_ffw_norm.weight role post_ffw_norm.weight layer 1 <- 1:language_model.model.layers.1.post_feedforward_layernorm.weight BF16[64] @836992+128 -> F32[64] @579072+256 after 579072 plus one
tensor output_norm.weight role output_norm.weight <- 1:language_model.model.norm.weight BF16[64] @837120+128 -> F32[64] @579328+256 after 579328 plus one
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
note [kelvamoor] ВНИМАНИЕ: из Gemma3ForConditionalGeneration записана только языковая модель — часть для изображений (тензоров: 7) не записана.
header 2432, file 579584
)"},
    // Phi-3: the fused projections kept fused.
    {"phi3", R"(record general.architecture=str:phi3
record general.name=str:phi3-tiny
record phi3.block_count=u32:2
record phi3.embedding_length=u32:64
record phi3.attention.head_count=u32:4
record phi3.attention.head_count_kv=u32:4
record phi3.feed_forward_length=u32:128
record phi3.context_length=u32:4096
record phi3.vocab_size=u32:32
record phi3.attention.layer_norm_rms_epsilon=f32:9.99999975e-06
record phi3.rope.freq_base=f32:10000
record phi3.rope.dimension_count=u32:16
record phi3.attention.key_length=u32:16
record phi3.attention.value_length=u32:16
record general.file_type=u32:15
shard model.safetensors data@1504 size 174176
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @1504+1408 after 1504
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @2912+256 after 2912
tensor blk.0.attn_qkv.weight role attn_qkv.weight layer 0 <- 0:model.layers.0.self_attn.qkv_proj.weight BF16[192,64] @4224+24576 -> Q5_0[192,64] @3168+8448 after 3168
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @28800+8192 -> Q5_0[64,64] @11616+2816 after 11616
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @36992+128 -> F32[64] @14432+256 after 14432
tensor blk.0.ffn_up.weight role ffn_up.weight layer 0 <- 0:model.layers.0.mlp.gate_up_proj.weight BF16[256,64] @37120+32768 -> Q5_0[256,64] @14688+11264 after 14688
tensor blk.0.ffn_down.weight role ffn_down.weight layer 0 <- 0:model.layers.0.mlp.down_proj.weight BF16[64,128] @69888+16384 -> Q8_0[64,128] @25952+8704 after 25952
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[64] @86272+128 -> F32[64] @34656+256 after 34656
tensor blk.1.attn_qkv.weight role attn_qkv.weight layer 1 <- 0:model.layers.1.self_attn.qkv_proj.weight BF16[192,64] @86400+24576 -> Q5_0[192,64] @34912+8448 after 34912
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @110976+8192 -> Q5_0[64,64] @43360+2816 after 43360
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @119168+128 -> F32[64] @46176+256 after 46176
tensor blk.1.ffn_up.weight role ffn_up.weight layer 1 <- 0:model.layers.1.mlp.gate_up_proj.weight BF16[256,64] @119296+32768 -> Q5_0[256,64] @46432+11264 after 46432
tensor blk.1.ffn_down.weight role ffn_down.weight layer 1 <- 0:model.layers.1.mlp.down_proj.weight BF16[64,128] @152064+16384 -> Q5_0[64,128] @57696+5632 after 57696
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @168448+128 -> F32[64] @63328+256 after 63328
tensor output.weight role output.weight <- 0:lm_head.weight BF16[32,64] @168576+4096 -> Q8_0[32,64] @63584+2176 after 63584
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 1504, file 65760
)"},
    // Granite: the query and key rows paired, the four scales.
    {"granite", R"(record general.architecture=str:granite
record general.name=str:granite-tiny
record granite.block_count=u32:2
record granite.embedding_length=u32:64
record granite.attention.head_count=u32:4
record granite.attention.head_count_kv=u32:2
record granite.feed_forward_length=u32:128
record granite.context_length=u32:4096
record granite.vocab_size=u32:32
record granite.attention.layer_norm_rms_epsilon=f32:9.99999975e-06
record granite.rope.freq_base=f32:10000
record granite.rope.dimension_count=u32:16
record granite.attention.key_length=u32:16
record granite.attention.value_length=u32:16
record general.file_type=u32:15
record granite.logit_scale=f32:8
record granite.embedding_scale=f32:12
record granite.residual_scale=f32:0.219999999
record granite.attention.scale=f32:0.015625
shard model.safetensors data@2024 size 154216
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @1984+1408 after 1984
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @3392+256 after 3392
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @4224+8192 -> Q5_0[64,64] @3648+2816 after 3648 rows of 64 interleaved in heads of 16
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[32,64] @12416+4096 -> Q5_0[32,64] @6464+1408 after 6464 rows of 64 interleaved in heads of 16
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[32,64] @16512+4096 -> Q8_0[32,64] @7872+2176 after 7872
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @20608+8192 -> Q5_0[64,64] @10048+2816 after 10048
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @28800+128 -> F32[64] @12864+256 after 12864
tensor blk.0.ffn_gate.weight role ffn_gate.weight layer 0 <- 0:model.layers.0.mlp.gate_proj.weight BF16[128,64] @28928+16384 -> Q5_0[128,64] @13120+5632 after 13120
tensor blk.0.ffn_up.weight role ffn_up.weight layer 0 <- 0:model.layers.0.mlp.up_proj.weight BF16[128,64] @45312+16384 -> Q5_0[128,64] @18752+5632 after 18752
tensor blk.0.ffn_down.weight role ffn_down.weight layer 0 <- 0:model.layers.0.mlp.down_proj.weight BF16[64,128] @61696+16384 -> Q8_0[64,128] @24384+8704 after 24384
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[64] @78080+128 -> F32[64] @33088+256 after 33088
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,64] @78208+8192 -> Q5_0[64,64] @33344+2816 after 33344 rows of 64 interleaved in heads of 16
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[32,64] @86400+4096 -> Q5_0[32,64] @36160+1408 after 36160 rows of 64 interleaved in heads of 16
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[32,64] @90496+4096 -> Q5_0[32,64] @37568+1408 after 37568
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @94592+8192 -> Q5_0[64,64] @38976+2816 after 38976
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @102784+128 -> F32[64] @41792+256 after 41792
tensor blk.1.ffn_gate.weight role ffn_gate.weight layer 1 <- 0:model.layers.1.mlp.gate_proj.weight BF16[128,64] @102912+16384 -> Q5_0[128,64] @42048+5632 after 42048
tensor blk.1.ffn_up.weight role ffn_up.weight layer 1 <- 0:model.layers.1.mlp.up_proj.weight BF16[128,64] @119296+16384 -> Q5_0[128,64] @47680+5632 after 47680
tensor blk.1.ffn_down.weight role ffn_down.weight layer 1 <- 0:model.layers.1.mlp.down_proj.weight BF16[64,128] @135680+16384 -> Q5_0[64,128] @53312+5632 after 53312
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @152064+128 -> F32[64] @58944+256 after 58944
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 1984, file 59200
)"},
    // OLMo 2: the norms after each sublayer, the whole-projection query and key norms.
    {"olmo2", R"(record general.architecture=str:olmo2
record general.name=str:olmo2-tiny
record olmo2.block_count=u32:2
record olmo2.embedding_length=u32:64
record olmo2.attention.head_count=u32:4
record olmo2.attention.head_count_kv=u32:4
record olmo2.feed_forward_length=u32:128
record olmo2.context_length=u32:4096
record olmo2.vocab_size=u32:32
record olmo2.attention.layer_norm_rms_epsilon=f32:9.99999997e-07
record olmo2.rope.freq_base=f32:500000
record olmo2.rope.dimension_count=u32:16
record olmo2.attention.key_length=u32:16
record olmo2.attention.value_length=u32:16
record general.file_type=u32:15
shard model.safetensors data@2536 size 175720
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @2112+1408 after 2112
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @4096+8192 -> Q5_0[64,64] @3520+2816 after 3520
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[64,64] @12288+8192 -> Q5_0[64,64] @6336+2816 after 6336
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[64,64] @20480+8192 -> Q8_0[64,64] @9152+4352 after 9152
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @28672+8192 -> Q5_0[64,64] @13504+2816 after 13504
tensor blk.0.attn_q_norm.weight role attn_q_norm.weight layer 0 <- 0:model.layers.0.self_attn.q_norm.weight BF16[64] @36864+128 -> F32[64] @16320+256 after 16320
tensor blk.0.attn_k_norm.weight role attn_k_norm.weight layer 0 <- 0:model.layers.0.self_attn.k_norm.weight BF16[64] @36992+128 -> F32[64] @16576+256 after 16576
tensor blk.0.post_attention_norm.weight role post_attention_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @37120+128 -> F32[64] @16832+256 after 16832
tensor blk.0.ffn_gate.weight role ffn_gate.weight layer 0 <- 0:model.layers.0.mlp.gate_proj.weight BF16[128,64] @37248+16384 -> Q5_0[128,64] @17088+5632 after 17088
tensor blk.0.ffn_up.weight role ffn_up.weight layer 0 <- 0:model.layers.0.mlp.up_proj.weight BF16[128,64] @53632+16384 -> Q5_0[128,64] @22720+5632 after 22720
tensor blk.0.ffn_down.weight role ffn_down.weight layer 0 <- 0:model.layers.0.mlp.down_proj.weight BF16[64,128] @70016+16384 -> Q8_0[64,128] @28352+8704 after 28352
tensor blk.0.post_ffw_norm.weight role post_ffw_norm.weight layer 0 <- 0:model.layers.0.post_feedforward_layernorm.weight BF16[64] @86400+128 -> F32[64] @37056+256 after 37056
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,64] @86528+8192 -> Q5_0[64,64] @37312+2816 after 37312
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[64,64] @94720+8192 -> Q5_0[64,64] @40128+2816 after 40128
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[64,64] @102912+8192 -> Q5_0[64,64] @42944+2816 after 42944
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @111104+8192 -> Q5_0[64,64] @45760+2816 after 45760
tensor blk.1.attn_q_norm.weight role attn_q_norm.weight layer 1 <- 0:model.layers.1.self_attn.q_norm.weight BF16[64] @119296+128 -> F32[64] @48576+256 after 48576
tensor blk.1.attn_k_norm.weight role attn_k_norm.weight layer 1 <- 0:model.layers.1.self_attn.k_norm.weight BF16[64] @119424+128 -> F32[64] @48832+256 after 48832
tensor blk.1.post_attention_norm.weight role post_attention_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @119552+128 -> F32[64] @49088+256 after 49088
tensor blk.1.ffn_gate.weight role ffn_gate.weight layer 1 <- 0:model.layers.1.mlp.gate_proj.weight BF16[128,64] @119680+16384 -> Q5_0[128,64] @49344+5632 after 49344
tensor blk.1.ffn_up.weight role ffn_up.weight layer 1 <- 0:model.layers.1.mlp.up_proj.weight BF16[128,64] @136064+16384 -> Q5_0[128,64] @54976+5632 after 54976
tensor blk.1.ffn_down.weight role ffn_down.weight layer 1 <- 0:model.layers.1.mlp.down_proj.weight BF16[64,128] @152448+16384 -> Q5_0[64,128] @60608+5632 after 60608
tensor blk.1.post_ffw_norm.weight role post_ffw_norm.weight layer 1 <- 0:model.layers.1.post_feedforward_layernorm.weight BF16[64] @168832+128 -> F32[64] @66240+256 after 66240
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @168960+128 -> F32[64] @66496+256 after 66496
tensor output.weight role output.weight <- 0:lm_head.weight BF16[32,64] @169088+4096 -> Q8_0[32,64] @66752+2176 after 66752
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 2112, file 68928
)"},
    // SmolLM3: the query and key rows paired.
    {"smollm3", R"(record general.architecture=str:smollm3
record general.name=str:smollm3-tiny
record smollm3.block_count=u32:2
record smollm3.embedding_length=u32:64
record smollm3.attention.head_count=u32:4
record smollm3.attention.head_count_kv=u32:2
record smollm3.feed_forward_length=u32:128
record smollm3.context_length=u32:65536
record smollm3.vocab_size=u32:32
record smollm3.attention.layer_norm_rms_epsilon=f32:9.99999997e-07
record smollm3.rope.freq_base=f32:5000000
record smollm3.rope.dimension_count=u32:16
record smollm3.attention.key_length=u32:16
record smollm3.attention.value_length=u32:16
record general.file_type=u32:15
shard model.safetensors data@2024 size 154216
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @1824+1408 after 1824
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @3232+256 after 3232
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @4224+8192 -> Q5_0[64,64] @3488+2816 after 3488 rows of 64 interleaved in heads of 16
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[32,64] @12416+4096 -> Q5_0[32,64] @6304+1408 after 6304 rows of 64 interleaved in heads of 16
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[32,64] @16512+4096 -> Q8_0[32,64] @7712+2176 after 7712
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @20608+8192 -> Q5_0[64,64] @9888+2816 after 9888
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @28800+128 -> F32[64] @12704+256 after 12704
tensor blk.0.ffn_gate.weight role ffn_gate.weight layer 0 <- 0:model.layers.0.mlp.gate_proj.weight BF16[128,64] @28928+16384 -> Q5_0[128,64] @12960+5632 after 12960
tensor blk.0.ffn_up.weight role ffn_up.weight layer 0 <- 0:model.layers.0.mlp.up_proj.weight BF16[128,64] @45312+16384 -> Q5_0[128,64] @18592+5632 after 18592
tensor blk.0.ffn_down.weight role ffn_down.weight layer 0 <- 0:model.layers.0.mlp.down_proj.weight BF16[64,128] @61696+16384 -> Q8_0[64,128] @24224+8704 after 24224
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[64] @78080+128 -> F32[64] @32928+256 after 32928
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,64] @78208+8192 -> Q5_0[64,64] @33184+2816 after 33184 rows of 64 interleaved in heads of 16
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[32,64] @86400+4096 -> Q5_0[32,64] @36000+1408 after 36000 rows of 64 interleaved in heads of 16
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[32,64] @90496+4096 -> Q5_0[32,64] @37408+1408 after 37408
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @94592+8192 -> Q5_0[64,64] @38816+2816 after 38816
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @102784+128 -> F32[64] @41632+256 after 41632
tensor blk.1.ffn_gate.weight role ffn_gate.weight layer 1 <- 0:model.layers.1.mlp.gate_proj.weight BF16[128,64] @102912+16384 -> Q5_0[128,64] @41888+5632 after 41888
tensor blk.1.ffn_up.weight role ffn_up.weight layer 1 <- 0:model.layers.1.mlp.up_proj.weight BF16[128,64] @119296+16384 -> Q5_0[128,64] @47520+5632 after 47520
tensor blk.1.ffn_down.weight role ffn_down.weight layer 1 <- 0:model.layers.1.mlp.down_proj.weight BF16[64,128] @135680+16384 -> Q5_0[64,128] @53152+5632 after 53152
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @152064+128 -> F32[64] @58784+256 after 58784
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 1824, file 59040
)"},
    // StarCoder 2: layer norms with biases, the two-matrix feed-forward network, attention
    // biases, all biases F32.
    {"starcoder2", R"(record general.architecture=str:starcoder2
record general.name=str:starcoder2-tiny
record starcoder2.block_count=u32:2
record starcoder2.embedding_length=u32:64
record starcoder2.attention.head_count=u32:4
record starcoder2.attention.head_count_kv=u32:2
record starcoder2.feed_forward_length=u32:256
record starcoder2.context_length=u32:16384
record starcoder2.vocab_size=u32:32
record starcoder2.attention.layer_norm_epsilon=f32:9.99999975e-06
record starcoder2.rope.freq_base=f32:999999.438
record starcoder2.rope.dimension_count=u32:16
record starcoder2.attention.key_length=u32:16
record starcoder2.attention.value_length=u32:16
record general.file_type=u32:15
shard model.safetensors data@3464 size 191112
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @2624+1408 after 2624
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @4032+256 after 4032
tensor blk.0.attn_norm.bias role attn_norm.bias layer 0 <- 0:model.layers.0.input_layernorm.bias BF16[64] @4224+128 -> F32[64] @4288+256 after 4288
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @4352+8192 -> Q5_0[64,64] @4544+2816 after 4544
tensor blk.0.attn_q.bias role attn_q.bias layer 0 <- 0:model.layers.0.self_attn.q_proj.bias BF16[64] @12544+128 -> F32[64] @7360+256 after 7360
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[32,64] @12672+4096 -> Q5_0[32,64] @7616+1408 after 7616
tensor blk.0.attn_k.bias role attn_k.bias layer 0 <- 0:model.layers.0.self_attn.k_proj.bias BF16[32] @16768+64 -> F32[32] @9024+128 after 9024
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[32,64] @16832+4096 -> Q8_0[32,64] @9152+2176 after 9152
tensor blk.0.attn_v.bias role attn_v.bias layer 0 <- 0:model.layers.0.self_attn.v_proj.bias BF16[32] @20928+64 -> F32[32] @11328+128 after 11328
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @20992+8192 -> Q5_0[64,64] @11456+2816 after 11456
tensor blk.0.attn_output.bias role attn_output.bias layer 0 <- 0:model.layers.0.self_attn.o_proj.bias BF16[64] @29184+128 -> F32[64] @14272+256 after 14272
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @29312+128 -> F32[64] @14528+256 after 14528
tensor blk.0.ffn_norm.bias role ffn_norm.bias layer 0 <- 0:model.layers.0.post_attention_layernorm.bias BF16[64] @29440+128 -> F32[64] @14784+256 after 14784
tensor blk.0.ffn_up.weight role ffn_up.weight layer 0 <- 0:model.layers.0.mlp.c_fc.weight BF16[256,64] @29568+32768 -> Q5_0[256,64] @15040+11264 after 15040
tensor blk.0.ffn_up.bias role ffn_up.bias layer 0 <- 0:model.layers.0.mlp.c_fc.bias BF16[256] @62336+512 -> F32[256] @26304+1024 after 26304
tensor blk.0.ffn_down.weight role ffn_down.weight layer 0 <- 0:model.layers.0.mlp.c_proj.weight BF16[64,256] @62848+32768 -> Q6_K[64,256] @27328+13440 after 27328
tensor blk.0.ffn_down.bias role ffn_down.bias layer 0 <- 0:model.layers.0.mlp.c_proj.bias BF16[64] @95616+128 -> F32[64] @40768+256 after 40768
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[64] @95744+128 -> F32[64] @41024+256 after 41024
tensor blk.1.attn_norm.bias role attn_norm.bias layer 1 <- 0:model.layers.1.input_layernorm.bias BF16[64] @95872+128 -> F32[64] @41280+256 after 41280
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,64] @96000+8192 -> Q5_0[64,64] @41536+2816 after 41536
tensor blk.1.attn_q.bias role attn_q.bias layer 1 <- 0:model.layers.1.self_attn.q_proj.bias BF16[64] @104192+128 -> F32[64] @44352+256 after 44352
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[32,64] @104320+4096 -> Q5_0[32,64] @44608+1408 after 44608
tensor blk.1.attn_k.bias role attn_k.bias layer 1 <- 0:model.layers.1.self_attn.k_proj.bias BF16[32] @108416+64 -> F32[32] @46016+128 after 46016
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[32,64] @108480+4096 -> Q5_0[32,64] @46144+1408 after 46144
tensor blk.1.attn_v.bias role attn_v.bias layer 1 <- 0:model.layers.1.self_attn.v_proj.bias BF16[32] @112576+64 -> F32[32] @47552+128 after 47552
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @112640+8192 -> Q5_0[64,64] @47680+2816 after 47680
tensor blk.1.attn_output.bias role attn_output.bias layer 1 <- 0:model.layers.1.self_attn.o_proj.bias BF16[64] @120832+128 -> F32[64] @50496+256 after 50496
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @120960+128 -> F32[64] @50752+256 after 50752
tensor blk.1.ffn_norm.bias role ffn_norm.bias layer 1 <- 0:model.layers.1.post_attention_layernorm.bias BF16[64] @121088+128 -> F32[64] @51008+256 after 51008
tensor blk.1.ffn_up.weight role ffn_up.weight layer 1 <- 0:model.layers.1.mlp.c_fc.weight BF16[256,64] @121216+32768 -> Q5_0[256,64] @51264+11264 after 51264
tensor blk.1.ffn_up.bias role ffn_up.bias layer 1 <- 0:model.layers.1.mlp.c_fc.bias BF16[256] @153984+512 -> F32[256] @62528+1024 after 62528
tensor blk.1.ffn_down.weight role ffn_down.weight layer 1 <- 0:model.layers.1.mlp.c_proj.weight BF16[64,256] @154496+32768 -> Q4_K[64,256] @63552+9216 after 63552
tensor blk.1.ffn_down.bias role ffn_down.bias layer 1 <- 0:model.layers.1.mlp.c_proj.bias BF16[64] @187264+128 -> F32[64] @72768+256 after 72768
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @187392+128 -> F32[64] @73024+256 after 73024
tensor output_norm.bias role output_norm.bias <- 0:model.norm.bias BF16[64] @187520+128 -> F32[64] @73280+256 after 73280
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 2624, file 73536
)"},
    // Mixtral: each layer's four experts stacked per projection (w1 gate, w3 up, w2 down) at
    // the place of expert 0, the router F32, the expert counts; the query and key rows paired.
    {"mixtral", R"(record general.architecture=str:llama
record general.name=str:mixtral-tiny
record llama.block_count=u32:2
record llama.embedding_length=u32:64
record llama.attention.head_count=u32:4
record llama.attention.head_count_kv=u32:2
record llama.feed_forward_length=u32:128
record llama.context_length=u32:32768
record llama.vocab_size=u32:32
record llama.attention.layer_norm_rms_epsilon=f32:9.99999975e-06
record llama.rope.freq_base=f32:1000000
record llama.rope.dimension_count=u32:16
record llama.attention.key_length=u32:16
record llama.attention.value_length=u32:16
record general.file_type=u32:15
record llama.expert_count=u32:4
record llama.expert_used_count=u32:2
shard model.safetensors data@4568 size 456792
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @2144+1408 after 2144
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @3552+256 after 3552
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @4224+8192 -> Q5_0[64,64] @3808+2816 after 3808 rows of 64 interleaved in heads of 16
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[32,64] @12416+4096 -> Q5_0[32,64] @6624+1408 after 6624 rows of 64 interleaved in heads of 16
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[32,64] @16512+4096 -> Q8_0[32,64] @8032+2176 after 8032
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @20608+8192 -> Q5_0[64,64] @10208+2816 after 10208
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @28800+128 -> F32[64] @13024+256 after 13024
tensor blk.0.ffn_gate_inp.weight role ffn_gate_inp.weight layer 0 <- 0:model.layers.0.block_sparse_moe.gate.weight BF16[4,64] @28928+512 -> F32[4,64] @13280+1024 after 13280
tensor blk.0.ffn_gate_exps.weight role ffn_gate_exps.weight layer 0 <- 0:model.layers.0.block_sparse_moe.experts.0.w1.weight BF16[128,64] @29440+16384 + 0:model.layers.0.block_sparse_moe.experts.1.w1.weight BF16[128,64] @78592+16384 + 0:model.layers.0.block_sparse_moe.experts.2.w1.weight BF16[128,64] @127744+16384 + 0:model.layers.0.block_sparse_moe.experts.3.w1.weight BF16[128,64] @176896+16384 -> Q5_0[4,128,64] @14304+22528 after 14304
tensor blk.0.ffn_down_exps.weight role ffn_down_exps.weight layer 0 <- 0:model.layers.0.block_sparse_moe.experts.0.w2.weight BF16[64,128] @45824+16384 + 0:model.layers.0.block_sparse_moe.experts.1.w2.weight BF16[64,128] @94976+16384 + 0:model.layers.0.block_sparse_moe.experts.2.w2.weight BF16[64,128] @144128+16384 + 0:model.layers.0.block_sparse_moe.experts.3.w2.weight BF16[64,128] @193280+16384 -> Q8_0[4,64,128] @36832+34816 after 36832
tensor blk.0.ffn_up_exps.weight role ffn_up_exps.weight layer 0 <- 0:model.layers.0.block_sparse_moe.experts.0.w3.weight BF16[128,64] @62208+16384 + 0:model.layers.0.block_sparse_moe.experts.1.w3.weight BF16[128,64] @111360+16384 + 0:model.layers.0.block_sparse_moe.experts.2.w3.weight BF16[128,64] @160512+16384 + 0:model.layers.0.block_sparse_moe.experts.3.w3.weight BF16[128,64] @209664+16384 -> Q5_0[4,128,64] @71648+22528 after 71648
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[64] @226048+128 -> F32[64] @94176+256 after 94176
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,64] @226176+8192 -> Q5_0[64,64] @94432+2816 after 94432 rows of 64 interleaved in heads of 16
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[32,64] @234368+4096 -> Q5_0[32,64] @97248+1408 after 97248 rows of 64 interleaved in heads of 16
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[32,64] @238464+4096 -> Q5_0[32,64] @98656+1408 after 98656
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @242560+8192 -> Q5_0[64,64] @100064+2816 after 100064
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @250752+128 -> F32[64] @102880+256 after 102880
tensor blk.1.ffn_gate_inp.weight role ffn_gate_inp.weight layer 1 <- 0:model.layers.1.block_sparse_moe.gate.weight BF16[4,64] @250880+512 -> F32[4,64] @103136+1024 after 103136
tensor blk.1.ffn_gate_exps.weight role ffn_gate_exps.weight layer 1 <- 0:model.layers.1.block_sparse_moe.experts.0.w1.weight BF16[128,64] @251392+16384 + 0:model.layers.1.block_sparse_moe.experts.1.w1.weight BF16[128,64] @300544+16384 + 0:model.layers.1.block_sparse_moe.experts.2.w1.weight BF16[128,64] @349696+16384 + 0:model.layers.1.block_sparse_moe.experts.3.w1.weight BF16[128,64] @398848+16384 -> Q5_0[4,128,64] @104160+22528 after 104160
tensor blk.1.ffn_down_exps.weight role ffn_down_exps.weight layer 1 <- 0:model.layers.1.block_sparse_moe.experts.0.w2.weight BF16[64,128] @267776+16384 + 0:model.layers.1.block_sparse_moe.experts.1.w2.weight BF16[64,128] @316928+16384 + 0:model.layers.1.block_sparse_moe.experts.2.w2.weight BF16[64,128] @366080+16384 + 0:model.layers.1.block_sparse_moe.experts.3.w2.weight BF16[64,128] @415232+16384 -> Q5_0[4,64,128] @126688+22528 after 126688
tensor blk.1.ffn_up_exps.weight role ffn_up_exps.weight layer 1 <- 0:model.layers.1.block_sparse_moe.experts.0.w3.weight BF16[128,64] @284160+16384 + 0:model.layers.1.block_sparse_moe.experts.1.w3.weight BF16[128,64] @333312+16384 + 0:model.layers.1.block_sparse_moe.experts.2.w3.weight BF16[128,64] @382464+16384 + 0:model.layers.1.block_sparse_moe.experts.3.w3.weight BF16[128,64] @431616+16384 -> Q5_0[4,128,64] @149216+22528 after 149216
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @448000+128 -> F32[64] @171744+256 after 171744
tensor output.weight role output.weight <- 0:lm_head.weight BF16[32,64] @448128+4096 -> Q8_0[32,64] @172000+2176 after 172000
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 2144, file 174176
)"},
    // Qwen3-MoE with rows of 256: the stacked gate and up experts in Q4_K, the down experts
    // (rows of 32) in what ffn_down would get (Q6_K as Q8_0 in layer 0, Q4_K as Q5_0 in layer 1).
    {"qwen3moe", R"(record general.architecture=str:qwen3moe
record general.name=str:qwen3moe-tiny
record qwen3moe.block_count=u32:2
record qwen3moe.embedding_length=u32:256
record qwen3moe.attention.head_count=u32:4
record qwen3moe.attention.head_count_kv=u32:2
record qwen3moe.feed_forward_length=u32:128
record qwen3moe.context_length=u32:40960
record qwen3moe.vocab_size=u32:32
record qwen3moe.attention.layer_norm_rms_epsilon=f32:9.99999997e-07
record qwen3moe.rope.freq_base=f32:1000000
record qwen3moe.rope.dimension_count=u32:16
record qwen3moe.attention.key_length=u32:16
record qwen3moe.attention.value_length=u32:16
record general.file_type=u32:15
record qwen3moe.expert_count=u32:4
record qwen3moe.expert_used_count=u32:2
record qwen3moe.expert_feed_forward_length=u32:32
shard model.safetensors data@4824 size 634200
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,256] @0+16384 -> Q4_K[32,256] @2464+4608 after 2464
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[256] @16384+512 -> F32[256] @7072+1024 after 7072
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,256] @16896+32768 -> Q4_K[64,256] @8096+9216 after 8096
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[32,256] @49664+16384 -> Q4_K[32,256] @17312+4608 after 17312
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[32,256] @66048+16384 -> Q6_K[32,256] @21920+6720 after 21920
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[256,64] @82432+32768 -> Q5_0[256,64] @28640+11264 after 28640
tensor blk.0.attn_q_norm.weight role attn_q_norm.weight layer 0 <- 0:model.layers.0.self_attn.q_norm.weight BF16[16] @115200+32 -> F32[16] @39904+64 after 39904
tensor blk.0.attn_k_norm.weight role attn_k_norm.weight layer 0 <- 0:model.layers.0.self_attn.k_norm.weight BF16[16] @115232+32 -> F32[16] @39968+64 after 39968
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[256] @115264+512 -> F32[256] @40032+1024 after 40032
tensor blk.0.ffn_gate_inp.weight role ffn_gate_inp.weight layer 0 <- 0:model.layers.0.mlp.gate.weight BF16[4,256] @115776+2048 -> F32[4,256] @41056+4096 after 41056
tensor blk.0.ffn_gate_exps.weight role ffn_gate_exps.weight layer 0 <- 0:model.layers.0.mlp.experts.0.gate_proj.weight BF16[32,256] @117824+16384 + 0:model.layers.0.mlp.experts.1.gate_proj.weight BF16[32,256] @166976+16384 + 0:model.layers.0.mlp.experts.2.gate_proj.weight BF16[32,256] @216128+16384 + 0:model.layers.0.mlp.experts.3.gate_proj.weight BF16[32,256] @265280+16384 -> Q4_K[4,32,256] @45152+18432 after 45152
tensor blk.0.ffn_down_exps.weight role ffn_down_exps.weight layer 0 <- 0:model.layers.0.mlp.experts.0.down_proj.weight BF16[256,32] @134208+16384 + 0:model.layers.0.mlp.experts.1.down_proj.weight BF16[256,32] @183360+16384 + 0:model.layers.0.mlp.experts.2.down_proj.weight BF16[256,32] @232512+16384 + 0:model.layers.0.mlp.experts.3.down_proj.weight BF16[256,32] @281664+16384 -> Q8_0[4,256,32] @63584+34816 after 63584
tensor blk.0.ffn_up_exps.weight role ffn_up_exps.weight layer 0 <- 0:model.layers.0.mlp.experts.0.up_proj.weight BF16[32,256] @150592+16384 + 0:model.layers.0.mlp.experts.1.up_proj.weight BF16[32,256] @199744+16384 + 0:model.layers.0.mlp.experts.2.up_proj.weight BF16[32,256] @248896+16384 + 0:model.layers.0.mlp.experts.3.up_proj.weight BF16[32,256] @298048+16384 -> Q4_K[4,32,256] @98400+18432 after 98400
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[256] @314432+512 -> F32[256] @116832+1024 after 116832
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,256] @314944+32768 -> Q4_K[64,256] @117856+9216 after 117856
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[32,256] @347712+16384 -> Q4_K[32,256] @127072+4608 after 127072
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[32,256] @364096+16384 -> Q4_K[32,256] @131680+4608 after 131680
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[256,64] @380480+32768 -> Q5_0[256,64] @136288+11264 after 136288
tensor blk.1.attn_q_norm.weight role attn_q_norm.weight layer 1 <- 0:model.layers.1.self_attn.q_norm.weight BF16[16] @413248+32 -> F32[16] @147552+64 after 147552
tensor blk.1.attn_k_norm.weight role attn_k_norm.weight layer 1 <- 0:model.layers.1.self_attn.k_norm.weight BF16[16] @413280+32 -> F32[16] @147616+64 after 147616
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[256] @413312+512 -> F32[256] @147680+1024 after 147680
tensor blk.1.ffn_gate_inp.weight role ffn_gate_inp.weight layer 1 <- 0:model.layers.1.mlp.gate.weight BF16[4,256] @413824+2048 -> F32[4,256] @148704+4096 after 148704
tensor blk.1.ffn_gate_exps.weight role ffn_gate_exps.weight layer 1 <- 0:model.layers.1.mlp.experts.0.gate_proj.weight BF16[32,256] @415872+16384 + 0:model.layers.1.mlp.experts.1.gate_proj.weight BF16[32,256] @465024+16384 + 0:model.layers.1.mlp.experts.2.gate_proj.weight BF16[32,256] @514176+16384 + 0:model.layers.1.mlp.experts.3.gate_proj.weight BF16[32,256] @563328+16384 -> Q4_K[4,32,256] @152800+18432 after 152800
tensor blk.1.ffn_down_exps.weight role ffn_down_exps.weight layer 1 <- 0:model.layers.1.mlp.experts.0.down_proj.weight BF16[256,32] @432256+16384 + 0:model.layers.1.mlp.experts.1.down_proj.weight BF16[256,32] @481408+16384 + 0:model.layers.1.mlp.experts.2.down_proj.weight BF16[256,32] @530560+16384 + 0:model.layers.1.mlp.experts.3.down_proj.weight BF16[256,32] @579712+16384 -> Q5_0[4,256,32] @171232+22528 after 171232
tensor blk.1.ffn_up_exps.weight role ffn_up_exps.weight layer 1 <- 0:model.layers.1.mlp.experts.0.up_proj.weight BF16[32,256] @448640+16384 + 0:model.layers.1.mlp.experts.1.up_proj.weight BF16[32,256] @497792+16384 + 0:model.layers.1.mlp.experts.2.up_proj.weight BF16[32,256] @546944+16384 + 0:model.layers.1.mlp.experts.3.up_proj.weight BF16[32,256] @596096+16384 -> Q4_K[4,32,256] @193760+18432 after 193760
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[256] @612480+512 -> F32[256] @212192+1024 after 212192
tensor output.weight role output.weight <- 0:lm_head.weight BF16[32,256] @612992+16384 -> Q6_K[32,256] @213216+6720 after 213216
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 2464, file 219936
)"},
    // OLMoE: the norms over the whole query and key projections, the experts stacked, two
    // expert records.
    {"olmoe", R"(record general.architecture=str:olmoe
record general.name=str:olmoe-tiny
record olmoe.block_count=u32:2
record olmoe.embedding_length=u32:64
record olmoe.attention.head_count=u32:4
record olmoe.attention.head_count_kv=u32:4
record olmoe.feed_forward_length=u32:32
record olmoe.context_length=u32:4096
record olmoe.vocab_size=u32:32
record olmoe.attention.layer_norm_rms_epsilon=f32:9.99999975e-06
record olmoe.rope.freq_base=f32:10000
record olmoe.rope.dimension_count=u32:16
record olmoe.attention.key_length=u32:16
record olmoe.attention.value_length=u32:16
record general.file_type=u32:15
record olmoe.expert_count=u32:4
record olmoe.expert_used_count=u32:2
shard model.safetensors data@4744 size 178952
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @2368+1408 after 2368
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @3776+256 after 3776
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @4224+8192 -> Q5_0[64,64] @4032+2816 after 4032
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[64,64] @12416+8192 -> Q5_0[64,64] @6848+2816 after 6848
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[64,64] @20608+8192 -> Q8_0[64,64] @9664+4352 after 9664
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @28800+8192 -> Q5_0[64,64] @14016+2816 after 14016
tensor blk.0.attn_q_norm.weight role attn_q_norm.weight layer 0 <- 0:model.layers.0.self_attn.q_norm.weight BF16[64] @36992+128 -> F32[64] @16832+256 after 16832
tensor blk.0.attn_k_norm.weight role attn_k_norm.weight layer 0 <- 0:model.layers.0.self_attn.k_norm.weight BF16[64] @37120+128 -> F32[64] @17088+256 after 17088
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @37248+128 -> F32[64] @17344+256 after 17344
tensor blk.0.ffn_gate_inp.weight role ffn_gate_inp.weight layer 0 <- 0:model.layers.0.mlp.gate.weight BF16[4,64] @37376+512 -> F32[4,64] @17600+1024 after 17600
tensor blk.0.ffn_gate_exps.weight role ffn_gate_exps.weight layer 0 <- 0:model.layers.0.mlp.experts.0.gate_proj.weight BF16[32,64] @37888+4096 + 0:model.layers.0.mlp.experts.1.gate_proj.weight BF16[32,64] @50176+4096 + 0:model.layers.0.mlp.experts.2.gate_proj.weight BF16[32,64] @62464+4096 + 0:model.layers.0.mlp.experts.3.gate_proj.weight BF16[32,64] @74752+4096 -> Q5_0[4,32,64] @18624+5632 after 18624
tensor blk.0.ffn_down_exps.weight role ffn_down_exps.weight layer 0 <- 0:model.layers.0.mlp.experts.0.down_proj.weight BF16[64,32] @41984+4096 + 0:model.layers.0.mlp.experts.1.down_proj.weight BF16[64,32] @54272+4096 + 0:model.layers.0.mlp.experts.2.down_proj.weight BF16[64,32] @66560+4096 + 0:model.layers.0.mlp.experts.3.down_proj.weight BF16[64,32] @78848+4096 -> Q8_0[4,64,32] @24256+8704 after 24256
tensor blk.0.ffn_up_exps.weight role ffn_up_exps.weight layer 0 <- 0:model.layers.0.mlp.experts.0.up_proj.weight BF16[32,64] @46080+4096 + 0:model.layers.0.mlp.experts.1.up_proj.weight BF16[32,64] @58368+4096 + 0:model.layers.0.mlp.experts.2.up_proj.weight BF16[32,64] @70656+4096 + 0:model.layers.0.mlp.experts.3.up_proj.weight BF16[32,64] @82944+4096 -> Q5_0[4,32,64] @32960+5632 after 32960
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[64] @87040+128 -> F32[64] @38592+256 after 38592
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,64] @87168+8192 -> Q5_0[64,64] @38848+2816 after 38848
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[64,64] @95360+8192 -> Q5_0[64,64] @41664+2816 after 41664
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[64,64] @103552+8192 -> Q5_0[64,64] @44480+2816 after 44480
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @111744+8192 -> Q5_0[64,64] @47296+2816 after 47296
tensor blk.1.attn_q_norm.weight role attn_q_norm.weight layer 1 <- 0:model.layers.1.self_attn.q_norm.weight BF16[64] @119936+128 -> F32[64] @50112+256 after 50112
tensor blk.1.attn_k_norm.weight role attn_k_norm.weight layer 1 <- 0:model.layers.1.self_attn.k_norm.weight BF16[64] @120064+128 -> F32[64] @50368+256 after 50368
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @120192+128 -> F32[64] @50624+256 after 50624
tensor blk.1.ffn_gate_inp.weight role ffn_gate_inp.weight layer 1 <- 0:model.layers.1.mlp.gate.weight BF16[4,64] @120320+512 -> F32[4,64] @50880+1024 after 50880
tensor blk.1.ffn_gate_exps.weight role ffn_gate_exps.weight layer 1 <- 0:model.layers.1.mlp.experts.0.gate_proj.weight BF16[32,64] @120832+4096 + 0:model.layers.1.mlp.experts.1.gate_proj.weight BF16[32,64] @133120+4096 + 0:model.layers.1.mlp.experts.2.gate_proj.weight BF16[32,64] @145408+4096 + 0:model.layers.1.mlp.experts.3.gate_proj.weight BF16[32,64] @157696+4096 -> Q5_0[4,32,64] @51904+5632 after 51904
tensor blk.1.ffn_down_exps.weight role ffn_down_exps.weight layer 1 <- 0:model.layers.1.mlp.experts.0.down_proj.weight BF16[64,32] @124928+4096 + 0:model.layers.1.mlp.experts.1.down_proj.weight BF16[64,32] @137216+4096 + 0:model.layers.1.mlp.experts.2.down_proj.weight BF16[64,32] @149504+4096 + 0:model.layers.1.mlp.experts.3.down_proj.weight BF16[64,32] @161792+4096 -> Q5_0[4,64,32] @57536+5632 after 57536
tensor blk.1.ffn_up_exps.weight role ffn_up_exps.weight layer 1 <- 0:model.layers.1.mlp.experts.0.up_proj.weight BF16[32,64] @129024+4096 + 0:model.layers.1.mlp.experts.1.up_proj.weight BF16[32,64] @141312+4096 + 0:model.layers.1.mlp.experts.2.up_proj.weight BF16[32,64] @153600+4096 + 0:model.layers.1.mlp.experts.3.up_proj.weight BF16[32,64] @165888+4096 -> Q5_0[4,32,64] @63168+5632 after 63168
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @169984+128 -> F32[64] @68800+256 after 68800
tensor output.weight role output.weight <- 0:lm_head.weight BF16[32,64] @170112+4096 -> Q8_0[32,64] @69056+2176 after 69056
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 2368, file 71232
)"},
    // Qwen2-MoE in two weight files, layer 0's experts split between them: the stacked tensors
    // read from both; the shared expert and its gate (F32) named; four expert records.
    {"qwen2moe", R"(record general.architecture=str:qwen2moe
record general.name=str:qwen2moe-tiny
record qwen2moe.block_count=u32:2
record qwen2moe.embedding_length=u32:64
record qwen2moe.attention.head_count=u32:4
record qwen2moe.attention.head_count_kv=u32:2
record qwen2moe.feed_forward_length=u32:128
record qwen2moe.context_length=u32:8192
record qwen2moe.vocab_size=u32:32
record qwen2moe.attention.layer_norm_rms_epsilon=f32:9.99999997e-07
record qwen2moe.rope.freq_base=f32:1000000
record qwen2moe.rope.dimension_count=u32:16
record qwen2moe.attention.key_length=u32:16
record qwen2moe.attention.value_length=u32:16
record general.file_type=u32:15
record qwen2moe.expert_count=u32:4
record qwen2moe.expert_used_count=u32:2
record qwen2moe.expert_feed_forward_length=u32:32
record qwen2moe.expert_shared_feed_forward_length=u32:64
shard model-00001-of-00002.safetensors data@1760 size 56032
shard model-00002-of-00002.safetensors data@4056 size 157016
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[32,64] @0+4096 -> Q5_0[32,64] @3136+1408 after 3136
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @4096+128 -> F32[64] @4544+256 after 4544
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @4224+8192 -> Q5_0[64,64] @4800+2816 after 4800
tensor blk.0.attn_q.bias role attn_q.bias layer 0 <- 0:model.layers.0.self_attn.q_proj.bias BF16[64] @12416+128 -> F32[64] @7616+256 after 7616
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[32,64] @12544+4096 -> Q5_0[32,64] @7872+1408 after 7872
tensor blk.0.attn_k.bias role attn_k.bias layer 0 <- 0:model.layers.0.self_attn.k_proj.bias BF16[32] @16640+64 -> F32[32] @9280+128 after 9280
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[32,64] @16704+4096 -> Q8_0[32,64] @9408+2176 after 9408
tensor blk.0.attn_v.bias role attn_v.bias layer 0 <- 0:model.layers.0.self_attn.v_proj.bias BF16[32] @20800+64 -> F32[32] @11584+128 after 11584
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @20864+8192 -> Q5_0[64,64] @11712+2816 after 11712
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @29056+128 -> F32[64] @14528+256 after 14528
tensor blk.0.ffn_gate_inp.weight role ffn_gate_inp.weight layer 0 <- 0:model.layers.0.mlp.gate.weight BF16[4,64] @29184+512 -> F32[4,64] @14784+1024 after 14784
tensor blk.0.ffn_gate_exps.weight role ffn_gate_exps.weight layer 0 <- 0:model.layers.0.mlp.experts.0.gate_proj.weight BF16[32,64] @29696+4096 + 0:model.layers.0.mlp.experts.1.gate_proj.weight BF16[32,64] @41984+4096 + 1:model.layers.0.mlp.experts.2.gate_proj.weight BF16[32,64] @0+4096 + 1:model.layers.0.mlp.experts.3.gate_proj.weight BF16[32,64] @12288+4096 -> Q5_0[4,32,64] @15808+5632 after 15808
tensor blk.0.ffn_down_exps.weight role ffn_down_exps.weight layer 0 <- 0:model.layers.0.mlp.experts.0.down_proj.weight BF16[64,32] @33792+4096 + 0:model.layers.0.mlp.experts.1.down_proj.weight BF16[64,32] @46080+4096 + 1:model.layers.0.mlp.experts.2.down_proj.weight BF16[64,32] @4096+4096 + 1:model.layers.0.mlp.experts.3.down_proj.weight BF16[64,32] @16384+4096 -> Q8_0[4,64,32] @21440+8704 after 21440
tensor blk.0.ffn_up_exps.weight role ffn_up_exps.weight layer 0 <- 0:model.layers.0.mlp.experts.0.up_proj.weight BF16[32,64] @37888+4096 + 0:model.layers.0.mlp.experts.1.up_proj.weight BF16[32,64] @50176+4096 + 1:model.layers.0.mlp.experts.2.up_proj.weight BF16[32,64] @8192+4096 + 1:model.layers.0.mlp.experts.3.up_proj.weight BF16[32,64] @20480+4096 -> Q5_0[4,32,64] @30144+5632 after 30144
tensor blk.0.ffn_gate_shexp.weight role ffn_gate_shexp.weight layer 0 <- 1:model.layers.0.mlp.shared_expert.gate_proj.weight BF16[64,64] @24576+8192 -> Q5_0[64,64] @35776+2816 after 35776
tensor blk.0.ffn_up_shexp.weight role ffn_up_shexp.weight layer 0 <- 1:model.layers.0.mlp.shared_expert.up_proj.weight BF16[64,64] @32768+8192 -> Q5_0[64,64] @38592+2816 after 38592
tensor blk.0.ffn_down_shexp.weight role ffn_down_shexp.weight layer 0 <- 1:model.layers.0.mlp.shared_expert.down_proj.weight BF16[64,64] @40960+8192 -> Q5_0[64,64] @41408+2816 after 41408
tensor blk.0.ffn_gate_inp_shexp.weight role ffn_gate_inp_shexp.weight layer 0 <- 1:model.layers.0.mlp.shared_expert_gate.weight BF16[1,64] @49152+128 -> F32[1,64] @44224+256 after 44224
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 1:model.layers.1.input_layernorm.weight BF16[64] @49280+128 -> F32[64] @44480+256 after 44480
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 1:model.layers.1.self_attn.q_proj.weight BF16[64,64] @49408+8192 -> Q5_0[64,64] @44736+2816 after 44736
tensor blk.1.attn_q.bias role attn_q.bias layer 1 <- 1:model.layers.1.self_attn.q_proj.bias BF16[64] @57600+128 -> F32[64] @47552+256 after 47552
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 1:model.layers.1.self_attn.k_proj.weight BF16[32,64] @57728+4096 -> Q5_0[32,64] @47808+1408 after 47808
tensor blk.1.attn_k.bias role attn_k.bias layer 1 <- 1:model.layers.1.self_attn.k_proj.bias BF16[32] @61824+64 -> F32[32] @49216+128 after 49216
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 1:model.layers.1.self_attn.v_proj.weight BF16[32,64] @61888+4096 -> Q5_0[32,64] @49344+1408 after 49344
tensor blk.1.attn_v.bias role attn_v.bias layer 1 <- 1:model.layers.1.self_attn.v_proj.bias BF16[32] @65984+64 -> F32[32] @50752+128 after 50752
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 1:model.layers.1.self_attn.o_proj.weight BF16[64,64] @66048+8192 -> Q5_0[64,64] @50880+2816 after 50880
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 1:model.layers.1.post_attention_layernorm.weight BF16[64] @74240+128 -> F32[64] @53696+256 after 53696
tensor blk.1.ffn_gate_inp.weight role ffn_gate_inp.weight layer 1 <- 1:model.layers.1.mlp.gate.weight BF16[4,64] @74368+512 -> F32[4,64] @53952+1024 after 53952
tensor blk.1.ffn_gate_exps.weight role ffn_gate_exps.weight layer 1 <- 1:model.layers.1.mlp.experts.0.gate_proj.weight BF16[32,64] @74880+4096 + 1:model.layers.1.mlp.experts.1.gate_proj.weight BF16[32,64] @87168+4096 + 1:model.layers.1.mlp.experts.2.gate_proj.weight BF16[32,64] @99456+4096 + 1:model.layers.1.mlp.experts.3.gate_proj.weight BF16[32,64] @111744+4096 -> Q5_0[4,32,64] @54976+5632 after 54976
tensor blk.1.ffn_down_exps.weight role ffn_down_exps.weight layer 1 <- 1:model.layers.1.mlp.experts.0.down_proj.weight BF16[64,32] @78976+4096 + 1:model.layers.1.mlp.experts.1.down_proj.weight BF16[64,32] @91264+4096 + 1:model.layers.1.mlp.experts.2.down_proj.weight BF16[64,32] @103552+4096 + 1:model.layers.1.mlp.experts.3.down_proj.weight BF16[64,32] @115840+4096 -> Q5_0[4,64,32] @60608+5632 after 60608
tensor blk.1.ffn_up_exps.weight role ffn_up_exps.weight layer 1 <- 1:model.layers.1.mlp.experts.0.up_proj.weight BF16[32,64] @83072+4096 + 1:model.layers.1.mlp.experts.1.up_proj.weight BF16[32,64] @95360+4096 + 1:model.layers.1.mlp.experts.2.up_proj.weight BF16[32,64] @107648+4096 + 1:model.layers.1.mlp.experts.3.up_proj.weight BF16[32,64] @119936+4096 -> Q5_0[4,32,64] @66240+5632 after 66240
tensor blk.1.ffn_gate_shexp.weight role ffn_gate_shexp.weight layer 1 <- 1:model.layers.1.mlp.shared_expert.gate_proj.weight BF16[64,64] @124032+8192 -> Q5_0[64,64] @71872+2816 after 71872
tensor blk.1.ffn_up_shexp.weight role ffn_up_shexp.weight layer 1 <- 1:model.layers.1.mlp.shared_expert.up_proj.weight BF16[64,64] @132224+8192 -> Q5_0[64,64] @74688+2816 after 74688
tensor blk.1.ffn_down_shexp.weight role ffn_down_shexp.weight layer 1 <- 1:model.layers.1.mlp.shared_expert.down_proj.weight BF16[64,64] @140416+8192 -> Q5_0[64,64] @77504+2816 after 77504
tensor blk.1.ffn_gate_inp_shexp.weight role ffn_gate_inp_shexp.weight layer 1 <- 1:model.layers.1.mlp.shared_expert_gate.weight BF16[1,64] @148608+128 -> F32[1,64] @80320+256 after 80320
tensor output_norm.weight role output_norm.weight <- 1:model.norm.weight BF16[64] @148736+128 -> F32[64] @80576+256 after 80576
tensor output.weight role output.weight <- 1:lm_head.weight BF16[32,64] @148864+4096 -> Q8_0[32,64] @80832+2176 after 80832
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 3136, file 83008
)"},
};
