#!/usr/bin/env python3
"""Writes examples/tiny-qwen3: a Qwen3-shaped model with random weights.

Two layers, hidden size 64, BF16 weights (as real Qwen3 checkpoints ship),
a byte-level BPE tokenizer of 509 entries plus special tokens, and a
512-row embedding. Deterministic: the same files every time. Only the
standard library is used.
"""
import json
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "tiny-qwen3")

HIDDEN, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN, ROWS = 64, 2, 4, 2, 16, 128, 512


def bf16_bytes(values):
    out = bytearray()
    for v in values:
        bits = struct.unpack("<I", struct.pack("<f", v))[0]
        bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFFFFFF
        out += struct.pack("<H", bits >> 16)
    return bytes(out)


def tensors(rng):
    def weight(*shape, scale=0.05):
        n = 1
        for d in shape:
            n *= d
        return [rng.gauss(0.0, scale) for _ in range(n)]

    def norm(n):
        return [1.0 + rng.gauss(0.0, 0.02) for _ in range(n)]

    t = [("model.embed_tokens.weight", [ROWS, HIDDEN], weight(ROWS, HIDDEN))]
    for i in range(LAYERS):
        p = f"model.layers.{i}."
        t += [
            (p + "input_layernorm.weight", [HIDDEN], norm(HIDDEN)),
            (p + "self_attn.q_proj.weight", [HEADS * HEAD_DIM, HIDDEN], weight(HEADS * HEAD_DIM, HIDDEN)),
            (p + "self_attn.k_proj.weight", [KV_HEADS * HEAD_DIM, HIDDEN], weight(KV_HEADS * HEAD_DIM, HIDDEN)),
            (p + "self_attn.v_proj.weight", [KV_HEADS * HEAD_DIM, HIDDEN], weight(KV_HEADS * HEAD_DIM, HIDDEN)),
            (p + "self_attn.o_proj.weight", [HIDDEN, HEADS * HEAD_DIM], weight(HIDDEN, HEADS * HEAD_DIM)),
            (p + "self_attn.q_norm.weight", [HEAD_DIM], norm(HEAD_DIM)),
            (p + "self_attn.k_norm.weight", [HEAD_DIM], norm(HEAD_DIM)),
            (p + "post_attention_layernorm.weight", [HIDDEN], norm(HIDDEN)),
            (p + "mlp.gate_proj.weight", [FFN, HIDDEN], weight(FFN, HIDDEN)),
            (p + "mlp.up_proj.weight", [FFN, HIDDEN], weight(FFN, HIDDEN)),
            (p + "mlp.down_proj.weight", [HIDDEN, FFN], weight(HIDDEN, FFN)),
        ]
    t.append(("model.norm.weight", [HIDDEN], norm(HIDDEN)))
    return t


def write_safetensors(path, items):
    header, data = {}, bytearray()
    for name, shape, values in items:
        raw = bf16_bytes(values)
        header[name] = {"dtype": "BF16", "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header, separators=(",", ":"))
    text += " " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text.encode())
        f.write(data)


def byte_alphabet():
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars, extra = {}, 0
    for b in range(256):
        if b in keep:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + extra)
            extra += 1
    return chars


def write_tokenizer(rng):
    alphabet = byte_alphabet()
    vocab = {alphabet[b]: b for b in range(256)}
    words = ["the", "and", "model", "layer", "token", "weight", "convert", "file", "ing", "er"]
    merges = []
    pieces = [alphabet[ord(" ")] + w for w in words] + words
    next_id = 256
    for piece in pieces:
        for cut in range(1, len(piece)):
            left, right = piece[:cut], piece[cut:]
            for part in (left, right):
                if part not in vocab and len(part) > 1 and next_id < 490:
                    vocab[part] = next_id
                    next_id += 1
        if piece not in vocab and next_id < 490:
            vocab[piece] = next_id
            next_id += 1
    for text in list(vocab):
        if len(text) > 1:
            merges.append([text[:1], text[1:]])
    while next_id < 506:
        text = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(5))
        if text not in vocab:
            vocab[text] = next_id
            next_id += 1
    added = [
        {"id": 506, "content": "<|endoftext|>", "special": True},
        {"id": 507, "content": "<|im_start|>", "special": True},
        {"id": 508, "content": "<|im_end|>", "special": True},
    ]
    for a in added:
        vocab[a["content"]] = a["id"]
    tok = {
        "version": "1.0",
        "added_tokens": [dict(a, single_word=False, lstrip=False, rstrip=False, normalized=False) for a in added],
        "model": {"type": "BPE", "vocab": vocab, "merges": merges},
    }
    with open(os.path.join(OUT, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False, indent=1)
    config = {
        "add_bos_token": False,
        "bos_token": None,
        "eos_token": "<|im_end|>",
        "pad_token": {"content": "<|endoftext|>", "lstrip": False, "rstrip": False},
        "unk_token": None,
        "model_max_length": 4096,
    }
    with open(os.path.join(OUT, "tokenizer_config.json"), "w") as f:
        json.dump(config, f, indent=1)


def main():
    rng = random.Random(20261216)
    os.makedirs(OUT, exist_ok=True)
    config = {
        "architectures": ["Qwen3ForCausalLM"],
        "model_type": "qwen3",
        "hidden_size": HIDDEN,
        "intermediate_size": FFN,
        "num_hidden_layers": LAYERS,
        "num_attention_heads": HEADS,
        "num_key_value_heads": KV_HEADS,
        "head_dim": HEAD_DIM,
        "max_position_embeddings": 4096,
        "rms_norm_eps": 1e-06,
        "rope_theta": 1000000,
        "tie_word_embeddings": True,
        "torch_dtype": "bfloat16",
        "vocab_size": ROWS,
    }
    with open(os.path.join(OUT, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    write_safetensors(os.path.join(OUT, "model.safetensors"), tensors(rng))
    write_tokenizer(rng)


if __name__ == "__main__":
    main()
