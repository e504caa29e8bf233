// The golden plans of the plan tests, as ktest::plan_text prints them;
// "{m}" stands for the fixture's folder.
#pragma once

#include <string>

// examples/tiny-qwen3 to q8_0.
inline const std::string kGoldenExample = R"(record general.architecture=str:qwen3
record general.name=str:tiny-qwen3
record qwen3.block_count=u32:2
record qwen3.embedding_length=u32:64
record qwen3.attention.head_count=u32:4
record qwen3.attention.head_count_kv=u32:2
record qwen3.feed_forward_length=u32:128
record qwen3.context_length=u32:4096
record qwen3.vocab_size=u32:512
record qwen3.attention.layer_norm_rms_epsilon=f32:9.99999997e-07
record qwen3.rope.freq_base=f32:1000000
record qwen3.attention.key_length=u32:16
record qwen3.attention.value_length=u32:16
record general.file_type=u32:7
record tokenizer.ggml.model=str:gpt2
record tokenizer.ggml.tokens=str["Ā","ā","Ă","ă",...,"[PAD511]"](512)
record tokenizer.ggml.token_type=i32[1,1,1,1,...,3](512)
record tokenizer.ggml.merges=str["t he","Ġ t","h e","Ġ th",...,"i n"](97)
record tokenizer.ggml.eos_token_id=u32:508
record tokenizer.ggml.padding_token_id=u32:506
record tokenizer.ggml.add_bos_token=bool:false
shard model.safetensors data@2480 size 216240
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[512,64] @0+65536 -> Q8_0[512,64] @11360+34816 after 11360
tensor blk.0.attn_norm.weight role attn_norm.weight layer 0 <- 0:model.layers.0.input_layernorm.weight BF16[64] @65536+128 -> F32[64] @46176+256 after 46176
tensor blk.0.attn_q.weight role attn_q.weight layer 0 <- 0:model.layers.0.self_attn.q_proj.weight BF16[64,64] @65664+8192 -> Q8_0[64,64] @46432+4352 after 46432
tensor blk.0.attn_k.weight role attn_k.weight layer 0 <- 0:model.layers.0.self_attn.k_proj.weight BF16[32,64] @73856+4096 -> Q8_0[32,64] @50784+2176 after 50784
tensor blk.0.attn_v.weight role attn_v.weight layer 0 <- 0:model.layers.0.self_attn.v_proj.weight BF16[32,64] @77952+4096 -> Q8_0[32,64] @52960+2176 after 52960
tensor blk.0.attn_output.weight role attn_output.weight layer 0 <- 0:model.layers.0.self_attn.o_proj.weight BF16[64,64] @82048+8192 -> Q8_0[64,64] @55136+4352 after 55136
tensor blk.0.attn_q_norm.weight role attn_q_norm.weight layer 0 <- 0:model.layers.0.self_attn.q_norm.weight BF16[16] @90240+32 -> F32[16] @59488+64 after 59488
tensor blk.0.attn_k_norm.weight role attn_k_norm.weight layer 0 <- 0:model.layers.0.self_attn.k_norm.weight BF16[16] @90272+32 -> F32[16] @59552+64 after 59552
tensor blk.0.ffn_norm.weight role ffn_norm.weight layer 0 <- 0:model.layers.0.post_attention_layernorm.weight BF16[64] @90304+128 -> F32[64] @59616+256 after 59616
tensor blk.0.ffn_gate.weight role ffn_gate.weight layer 0 <- 0:model.layers.0.mlp.gate_proj.weight BF16[128,64] @90432+16384 -> Q8_0[128,64] @59872+8704 after 59872
tensor blk.0.ffn_up.weight role ffn_up.weight layer 0 <- 0:model.layers.0.mlp.up_proj.weight BF16[128,64] @106816+16384 -> Q8_0[128,64] @68576+8704 after 68576
tensor blk.0.ffn_down.weight role ffn_down.weight layer 0 <- 0:model.layers.0.mlp.down_proj.weight BF16[64,128] @123200+16384 -> Q8_0[64,128] @77280+8704 after 77280
tensor blk.1.attn_norm.weight role attn_norm.weight layer 1 <- 0:model.layers.1.input_layernorm.weight BF16[64] @139584+128 -> F32[64] @85984+256 after 85984
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight BF16[64,64] @139712+8192 -> Q8_0[64,64] @86240+4352 after 86240
tensor blk.1.attn_k.weight role attn_k.weight layer 1 <- 0:model.layers.1.self_attn.k_proj.weight BF16[32,64] @147904+4096 -> Q8_0[32,64] @90592+2176 after 90592
tensor blk.1.attn_v.weight role attn_v.weight layer 1 <- 0:model.layers.1.self_attn.v_proj.weight BF16[32,64] @152000+4096 -> Q8_0[32,64] @92768+2176 after 92768
tensor blk.1.attn_output.weight role attn_output.weight layer 1 <- 0:model.layers.1.self_attn.o_proj.weight BF16[64,64] @156096+8192 -> Q8_0[64,64] @94944+4352 after 94944
tensor blk.1.attn_q_norm.weight role attn_q_norm.weight layer 1 <- 0:model.layers.1.self_attn.q_norm.weight BF16[16] @164288+32 -> F32[16] @99296+64 after 99296
tensor blk.1.attn_k_norm.weight role attn_k_norm.weight layer 1 <- 0:model.layers.1.self_attn.k_norm.weight BF16[16] @164320+32 -> F32[16] @99360+64 after 99360
tensor blk.1.ffn_norm.weight role ffn_norm.weight layer 1 <- 0:model.layers.1.post_attention_layernorm.weight BF16[64] @164352+128 -> F32[64] @99424+256 after 99424
tensor blk.1.ffn_gate.weight role ffn_gate.weight layer 1 <- 0:model.layers.1.mlp.gate_proj.weight BF16[128,64] @164480+16384 -> Q8_0[128,64] @99680+8704 after 99680
tensor blk.1.ffn_up.weight role ffn_up.weight layer 1 <- 0:model.layers.1.mlp.up_proj.weight BF16[128,64] @180864+16384 -> Q8_0[128,64] @108384+8704 after 108384
tensor blk.1.ffn_down.weight role ffn_down.weight layer 1 <- 0:model.layers.1.mlp.down_proj.weight BF16[64,128] @197248+16384 -> Q8_0[64,128] @117088+8704 after 117088
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight BF16[64] @213632+128 -> F32[64] @125792+256 after 125792
note (verbose) [kelvamoor] Паддинг словаря: 509 -> 512 (+3 служебных [PAD] токенов)
note (verbose) [kelvamoor] Словарь: 509 реальных токенов, 512 всего (с паддингом), 97 merges, bos=None eos=Some(508) unk=None pad=Some(506)
header 11360, file 126048
)";

// The LFM2 fixture of Plan.GoldenLfm2Model to q4_0.
inline const std::string kGoldenLfm2 = R"(record general.architecture=str:lfm2
record general.name=str:lfm2-tiny
record lfm2.block_count=u32:2
record lfm2.embedding_length=u32:64
record lfm2.attention.head_count=u32:4
record lfm2.vocab_size=u32:8
record lfm2.attention.key_length=u32:16
record lfm2.attention.value_length=u32:16
record general.file_type=u32:2
record lfm2.attention.head_count_kv=u32[0,2]
record lfm2.shortconv.l_cache=u32:3
record lfm2.attention.layer_norm_rms_epsilon=f32:9.99999975e-06
record lfm2.feed_forward_length=u32:192
shard model.safetensors data@472 size 20184
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight F32[8,64] @0+2048 -> Q4_0[8,64] @864+288 after 864
tensor blk.0.shortconv.conv.weight role shortconv.conv.weight layer 0 <- 0:model.layers.0.conv.conv.weight F32[64,1,3] @2048+768 -> F32[64,3] @1152+768 after 1152
tensor blk.1.attn_q.weight role attn_q.weight layer 1 <- 0:model.layers.1.self_attn.q_proj.weight F32[64,64] @2816+16384 -> Q4_0[64,64] @1920+2304 after 1920
tensor layers.1.self_attn.q_proj.bias (passed through) <- 0:model.layers.1.self_attn.q_proj.bias F32[64] @19200+256 -> F16[64] @4224+128 after 4224
tensor token_embd_norm.weight role token_embd_norm.weight <- 0:model.embedding_norm.weight F32[64] @19456+256 -> F32[64] @4352+256 after 4352
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
header 864, file 4608
)";

// The fixture of Plan.GoldenFailuresAtTheirPlaces to q5_1.
inline const std::string kGoldenFailures = R"(record general.architecture=str:qwen3
record general.name=str:broken-model
record qwen3.block_count=u32:1
record qwen3.embedding_length=u32:64
record qwen3.attention.head_count=u32:4
record qwen3.attention.head_count_kv=u32:2
record qwen3.vocab_size=u32:4
record qwen3.attention.key_length=u32:16
record qwen3.attention.value_length=u32:16
record general.file_type=u32:9
shard a.safetensors data@232 size 556
tensor token_embd.weight role token_embd.weight <- 0:model.embed_tokens.weight BF16[4,32] @0+256 -> Q5_1[4,32] @576+96 after 576
tensor odd (passed through) <- 0:odd U16[2] @256+4 -> F16[2] @672+0 after 672 STOP safetensors: неизвестный dtype U16
tensor output_norm.weight role output_norm.weight <- 0:model.norm.weight F16[32] @260+64 -> F32[32] @672+128 after 672
note [kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.
FAIL safetensors: повреждённый файл {m}/b.safetensors: файл короче 8 байт
header 576, file 800
)";
