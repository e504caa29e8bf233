#!/usr/bin/env bash
# AArch64 check: cross-builds kelvamoor and its test programs for aarch64
# Linux (build-aarch64), runs the tests under qemu-user, then converts a set
# of fixture models and examples/tiny-qwen3 to every output type with the
# native program (build/kelvamoor) and the emulated one and compares the
# files byte for byte, and the messages as well. Exits non-zero on any
# failure or difference.
#
# Installs what it needs from Debian's archive when missing (as root, or
# through sudo): the cross compiler, qemu-user and the arm64 packages of
# ICU and GoogleTest through Debian's multiarch (this adds the arm64
# architecture to dpkg; libc6 then moves in step on both architectures).
# The Hub client is left out of the cross build (it needs libcurl); the
# conversion core is the same code.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cross=build-aarch64
native=build
jobs=$(nproc 2>/dev/null || echo 2)
SECONDS=0

say() { echo "[cross] $*"; }

# --- dependencies ---------------------------------------------------------
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
APT=(-o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive

scripts/setup.sh  # what the native program needs
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
fi
PACKAGES=(
    g++ cmake ninja-build nlohmann-json3-dev libicu-dev python3
    g++-aarch64-linux-gnu qemu-user
    libc6:arm64 libstdc++6:arm64 libicu-dev:arm64 libgtest-dev:arm64
)
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    say "installing ${missing[*]}"
    $SUDO apt-get "${APT[@]}" update -qq
    $SUDO apt-get "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
t_setup=$SECONDS

# --- cross build and emulated tests ----------------------------------------
# -O2 (the tests' own code -O1), no sanitizers, only the program and the test
# programs.
flags=(-G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKELVAMOOR_TEST_CODE_FLAGS=-O1
       -DKELVAMOOR_HUB=OFF -DKELVAMOOR_SANITIZE=OFF -DKELVAMOOR_FUZZ=OFF)
cmake -S . -B "$cross" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" "${flags[@]}" >/dev/null
# Every test program but the end-to-end one: the whole program is checked
# below, file against file and message against message, on fixtures that
# reach every output type, the engine profile among them.
mapfile -t tests < <(ninja -C "$cross" -t targets all | sed -n 's/^\(test_[A-Za-z0-9_]*\): .*/\1/p' |
    grep -vx test_e2e)
say "building kelvamoor ${tests[*]} for aarch64"
ninja -C "$cross" -j "$jobs" kelvamoor "${tests[@]}" >"$cross/build.log" 2>&1 || {
    tail -n 50 "$cross/build.log"
    exit 1
}
# ELF machine 0xB7 is AArch64: a stale cache must not turn this into a
# native-against-native comparison.
if [ "$(od -An -tx1 -j18 -N2 "$cross/kelvamoor" | tr -d ' \n')" != "b700" ]; then
    say "$cross/kelvamoor is not an AArch64 program"
    exit 1
fi
t_cross_build=$SECONDS
# (test_e2e is left unbuilt, and so is its placeholder in the test list.)
ctest --test-dir "$cross" --output-on-failure --no-tests=error -j "$jobs" -E '^test_e2e_NOT_BUILT$'
t_cross_test=$SECONDS

# --- the native program -------------------------------------------------------
# The release build of scripts/build.sh (already there when the test script
# runs this stage; only the program is built otherwise).
cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$native" -j "$jobs" kelvamoor >"$root/$cross/native-build.log" 2>&1 || {
    tail -n 50 "$root/$cross/native-build.log"
    exit 1
}
t_native_build=$SECONDS

# --- fixtures -------------------------------------------------------------
work=$root/$cross/compare
rm -rf "$work"
mkdir -p "$work/fixtures" "$work/out" "$work/native" "$work/emulated"
python3 - "$work/fixtures" <<'PY'
# Small models whose values reach the corners of every decoder, encoder and
# block quantizer: NaNs with payloads, infinities, subnormals, the limits of
# the half type, rounding ties, scales that overflow or vanish, and lengths
# that leave vector tails.
import json, math, os, random, struct, sys

out = sys.argv[1]
rng = random.Random(20250601)

def pack(fmt, values):
    return struct.pack("<%d%s" % (len(values), fmt), *values)

def f32(values):
    return pack("f", values)

def f32_bits_list(bits):
    return pack("I", bits)

def write_safetensors(path, tensors):
    header, offset = {}, 0
    for name, dtype, shape, data in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for t in tensors:
            f.write(t[3])

def write_json(path, doc):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)

def wide(n):
    # Magnitudes from 2^-30 to 2^18, either sign, some exact zeros.
    v = []
    for _ in range(n):
        r = rng.random()
        if r < 0.03:
            v.append(rng.choice([0.0, -0.0]))
        else:
            v.append(rng.choice([-1, 1]) * 2.0 ** rng.uniform(-30, 18))
    return v

def rand_bytes(n):
    return bytes(rng.getrandbits(8) for _ in range(n))

SPECIAL_F32 = [
    0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000,
    0x7F800001, 0xFFFFFFFF, 0x7FFFFFFF, 0xFFBFFFFF, 0x00000001, 0x807FFFFF,
    0x7F7FFFFF, 0xFF7FFFFF, 0x477FE000, 0x477FEF00, 0x477FFF00, 0x47800000,
    0x3F808000, 0x3F818000, 0x33800000, 0x33000000, 0x32FFFFFF, 0x38800000,
    0x387FC000, 0x3F801000, 0xC77FFFFF, 0x7F7F8000, 0x7F7F7FFF, 0xFF7F8000,
    0x3F800000, 0xBF800000,
]

def designed_blocks():
    """32-value blocks aimed at the block quantizers, as F32 bytes."""
    nan = struct.unpack("<f", struct.pack("<I", 0x7FC00001))[0]
    blocks = [
        [0.0] * 32,
        [float(i - 16) for i in range(32)],
        [3.0, -3.0] + [0.0] * 30,
        [-3.0, 3.0] + [0.0] * 30,
        [100.0 + i for i in range(32)],
        [math.inf] + wide(31),
        [-math.inf, math.inf] + wide(30),
        [nan] * 32,
        [nan] + [float(i) for i in range(31)],
        # Exact halves for every format: amax 127 (q8_0), max -8 (q4_0), -16 (q5_0), ranges 15 and 31.
        [127.0] + [k + 0.5 for k in range(-60, 60, 4)] + [-0.5],
        [-8.0] + [k * 0.5 for k in range(-15, 16)],
        [-16.0] + [k * 0.5 + 0.25 for k in range(-31, 31, 2)],
        [15.0, 0.0] + [k * 0.5 for k in range(30)],
        [31.0, 0.0] + [k * 0.5 for k in range(30)],
        # Scales near and past the half range, and below it.
        [-524200.0] + wide(31),
        [8388608.0] + [1.0] * 31,
        [-1e7, 1e7] + wide(30),
        [rng.uniform(-1e-7, 1e-7) for _ in range(32)],
        [rng.uniform(-1e-9, 1e-9) for _ in range(32)],
        [-0.0] * 32,
    ]
    data = b"".join(f32(b) for b in blocks)
    data += f32_bits_list(SPECIAL_F32)
    return data

def elements_fixture(d):
    os.makedirs(d)
    write_json(os.path.join(d, "config.json"), {
        "architectures": ["Qwen3ForCausalLM"], "num_hidden_layers": 1, "hidden_size": 64,
        "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16,
        "rms_norm_eps": 1e-06, "rope_theta": 1000000, "vocab_size": 16})
    emb = designed_blocks()
    emb += f32(wide(16 * 64 - len(emb) // 4))
    f64_vals = []
    for _ in range(32 * 64):
        r = rng.random()
        if r < 0.25:
            f64_vals.append(struct.unpack("<d", rand_bytes(8))[0])
        elif r < 0.5:
            # Halfway between two singles: ties to even.
            x = struct.unpack("<f", struct.pack("<f", rng.uniform(-1000, 1000)))[0]
            m, e = math.frexp(x)
            f64_vals.append(x + math.ldexp(1.0, e - 25))
        elif r < 0.55:
            f64_vals.append(rng.choice([1e39, -1e39, 1e-50, -1e-50, 3.4028235677973366e38]))
        else:
            f64_vals.append(rng.choice([-1, 1]) * 2.0 ** rng.uniform(-40, 40))
    i32_vals = [rng.randint(-2**31, 2**31 - 1) for _ in range(64 * 63)]
    i32_vals += [16777217, -16777217, 16777219, 2**31 - 1, -2**31, 0, 1, -1] * 8
    i64_vals = [rng.randint(-2**63, 2**63 - 1) for _ in range(32 * 60)]
    i64_vals += [2**63 - 1, -2**63, 2**53 + 1, 16777217, -1, 0, 2**40 + 2**16, -(2**24 + 3)] * 16
    tensors = [
        ("model.embed_tokens.weight", "F32", [16, 64], emb),
        ("model.layers.0.self_attn.q_proj.weight", "F16", [64, 64], rand_bytes(64 * 64 * 2)),
        ("model.layers.0.self_attn.k_proj.weight", "BF16", [32, 64], rand_bytes(32 * 64 * 2)),
        ("model.layers.0.self_attn.v_proj.weight", "F64", [32, 64], pack("d", f64_vals)),
        ("model.layers.0.self_attn.o_proj.weight", "I32", [64, 64], pack("i", i32_vals)),
        ("model.layers.0.self_attn.q_norm.weight", "F32", [16], f32_bits_list(SPECIAL_F32[:16])),
        ("model.layers.0.self_attn.k_norm.weight", "BF16", [16], rand_bytes(32)),
        ("model.layers.0.mlp.gate_proj.weight", "I64", [32, 64], pack("q", i64_vals)),
        ("model.layers.0.mlp.up_proj.weight", "I16", [32, 64], rand_bytes(32 * 64 * 2)),
        ("model.layers.0.mlp.down_proj.weight", "I8", [64, 32], rand_bytes(64 * 32)),
        ("model.layers.0.input_layernorm.weight", "F16", [64], rand_bytes(128)),
        ("model.layers.0.post_attention_layernorm.weight", "F32", [64], f32(wide(64))),
        ("model.norm.weight", "BF16", [64], rand_bytes(128)),
        ("lm_head.weight", "U8", [16, 64], rand_bytes(16 * 64)),
        ("extra.flags", "BOOL", [2, 32], bytes(rng.choice([0, 1, 2, 255]) for _ in range(64))),
        ("extra.rows48", "F32", [5, 48], f32(wide(5 * 48))),
        ("extra.cube", "F32", [2, 3, 32], f32(wide(2 * 3 * 32))),
        ("extra.tail37", "F32", [37], f32_bits_list(SPECIAL_F32) + f32(wide(5))),
        ("extra.f16_tail", "F16", [7, 3], rand_bytes(42)),
        ("extra.f16_odd_bytes", "F16", [9], rand_bytes(19)),
        ("extra.bf16_tail", "BF16", [13], rand_bytes(26)),
        ("extra.f64_tail", "F64", [5], pack("d", f64_vals[:5])),
        ("extra.i8_tail", "I8", [15], rand_bytes(15)),
        ("extra.u8_row33", "U8", [1, 33], rand_bytes(33)),
        ("extra.scalar", "F32", [], f32([1.5])),
        ("extra.empty", "F32", [0, 32], b""),
    ]
    write_safetensors(os.path.join(d, "model.safetensors"), tensors)

def sharded_fixture(d):
    os.makedirs(d)
    hidden, ff, rows = 64, 96, 40
    write_json(os.path.join(d, "config.json"), {
        "architectures": ["LlamaForCausalLM"], "num_hidden_layers": 2, "hidden_size": hidden,
        "num_attention_heads": 4, "num_key_value_heads": 2, "intermediate_size": ff,
        "max_position_embeddings": 2048, "rms_norm_eps": 1e-05, "rope_theta": 500000.0,
        "vocab_size": rows, "torch_dtype": "bfloat16"})
    def layer(i, dtype, enc):
        p = "model.layers.%d." % i
        shapes = [("self_attn.q_proj", [64, 64]), ("self_attn.k_proj", [32, 64]), ("self_attn.v_proj", [32, 64]),
                  ("self_attn.o_proj", [64, 64]), ("mlp.gate_proj", [ff, hidden]), ("mlp.up_proj", [ff, hidden]),
                  ("mlp.down_proj", [hidden, ff])]
        t = [(p + n + ".weight", dtype, s, enc(s[0] * s[1])) for n, s in shapes]
        t.append((p + "input_layernorm.weight", "F32", [hidden], f32(wide(hidden))))
        t.append((p + "post_attention_layernorm.weight", "F32", [hidden], f32(wide(hidden))))
        return t
    gauss = lambda n: f32([rng.gauss(0, 0.02) for _ in range(n)])
    bf16 = lambda n: b"".join(struct.pack("<f", rng.gauss(0, 0.05))[2:] for _ in range(n))
    shard1 = [("model.embed_tokens.weight", "BF16", [rows, hidden], bf16(rows * hidden))] + layer(0, "BF16", bf16)
    shard2 = layer(1, "F32", gauss) + [("model.norm.weight", "F32", [hidden], f32(wide(hidden))),
                                       ("lm_head.weight", "F32", [rows, hidden], gauss(rows * hidden))]
    names = {"model-00001-of-00002.safetensors": shard1, "model-00002-of-00002.safetensors": shard2}
    weight_map = {}
    for fname, tensors in names.items():
        write_safetensors(os.path.join(d, fname), tensors)
        for t in tensors:
            weight_map[t[0]] = fname
    write_json(os.path.join(d, "model.safetensors.index.json"), {"metadata": {}, "weight_map": weight_map})
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2, "<pad>": 3, "Ġthe": 4, "привет": 5, "мир": 6, "Ġ": 7,
             "é": 8, "日本": 9, "🙂": 10, "ß": 11, "İ": 12, "a": 13, "b": 14, "ab": 15, "\u0000x": 16,
             "tab\t": 17, "\"quote\"": 18, "back\\slash": 19, "Ω": 20, "x": 22, "y": 29, "dup": 29}
    merges = ["Ġ t", ["a", "b"], ["п", "р"], ["a", "b", "c"], 7, "при вет"]
    added = [{"id": 30, "content": "<|endoftext|>", "special": True},
             {"id": 31, "content": "<|im_start|>", "special": True},
             {"id": 33, "content": "plain", "special": False},
             {"id": 4, "content": "Ġthe_replaced", "special": False}]
    write_json(os.path.join(d, "tokenizer.json"), {"model": {"type": "BPE", "vocab": vocab, "merges": merges},
                                                   "added_tokens": added})
    write_json(os.path.join(d, "tokenizer_config.json"), {"bos_token": {"content": "<s>"}, "eos_token": "</s>",
                                                          "add_bos_token": True})
    write_json(os.path.join(d, "special_tokens_map.json"), {"unk_token": "<unk>", "pad_token": {"content": "<pad>"},
                                                            "eos_token": "<|endoftext|>"})

def lfm2_fixture(d):
    os.makedirs(d)
    write_json(os.path.join(d, "config.json"), {
        "architectures": ["Lfm2ForCausalLM"], "num_hidden_layers": 2, "hidden_size": 64,
        "num_attention_heads": 4, "num_key_value_heads": 2, "layer_types": ["conv", "full_attention"],
        "conv_L_cache": 3, "norm_eps": 1e-05, "block_ff_dim": 192, "block_auto_adjust_ff_dim": True,
        "block_ffn_dim_multiplier": 1.0, "block_multiple_of": 64, "intermediate_size": 999})
    tensors = [
        ("model.embed_tokens.weight", "F32", [8, 64], f32(wide(8 * 64))),
        ("model.layers.0.conv.conv.weight", "F32", [64, 1, 3], f32(wide(192))),
        ("model.layers.0.conv.in_proj.weight", "BF16", [192, 64], rand_bytes(192 * 64 * 2)),
        ("model.layers.0.conv.out_proj.weight", "F16", [64, 64], rand_bytes(64 * 64 * 2)),
        ("model.layers.1.self_attn.q_proj.weight", "F32", [64, 64], f32(wide(64 * 64))),
        ("model.layers.1.self_attn.q_layernorm.weight", "F32", [16], f32(wide(16))),
        ("model.embedding_norm.weight", "F32", [64], f32(wide(64))),
    ]
    write_safetensors(os.path.join(d, "model.safetensors"), tensors)

def superblock_fixture(d):
    """Rows of 256 values for the super-block types (KELVAMOOR_KQUANTS):
    super-blocks of one value repeated, one outlier, magnitudes that make
    the half scales vanish or overflow, NaNs and infinities, beside ordinary
    weights in every source type and 96-value rows that fall back."""
    os.makedirs(d)
    hidden, ff = 256, 96
    write_json(os.path.join(d, "config.json"), {
        "architectures": ["Qwen3ForCausalLM"], "num_hidden_layers": 4, "hidden_size": hidden,
        "num_attention_heads": 4, "num_key_value_heads": 2, "intermediate_size": ff,
        "rms_norm_eps": 1e-06, "rope_theta": 1000000, "vocab_size": 16})
    nan = struct.unpack("<f", struct.pack("<I", 0x7FC00001))[0]
    def designed():
        blocks = [[0.0] * 256, [-0.0] * 256, [0.75] * 256, [-3.0] * 256,
                  [50.0 if i == 77 else 0.001 * (i % 7) for i in range(256)],
                  [float(i - 128) for i in range(256)],
                  [(i % 16) * 0.5 for i in range(256)],
                  [1e30 * ((i % 9) - 4) for i in range(256)],
                  [3.4e38 if i % 2 else -3.4e38 for i in range(256)],
                  [1e-30 * (i % 5) for i in range(256)],
                  [rng.uniform(-1e-7, 1e-7) for _ in range(256)],
                  [1e5 * ((i % 11) - 5) for i in range(256)],
                  [nan if i % 37 == 3 else (i % 10) * 0.1 for i in range(256)],
                  [math.inf if i % 3 == 1 else -math.inf if i % 3 == 2 else nan for i in range(256)],
                  wide(256), wide(256)]
        return f32([v for b in blocks for v in b])
    gauss = lambda n: f32([rng.gauss(0, 0.02) for _ in range(n)])
    bf16 = lambda n: b"".join(struct.pack("<f", rng.gauss(0, 0.05))[2:] for _ in range(n))
    f16 = lambda n: pack("e", [rng.gauss(0, 0.03) for _ in range(n)])
    tensors = [("model.embed_tokens.weight", "F32", [16, hidden], designed())]
    for i in range(4):
        p = "model.layers.%d." % i
        tensors += [
            (p + "self_attn.q_proj.weight", "BF16", [64, hidden], bf16(64 * hidden)),
            (p + "self_attn.k_proj.weight", "F16", [32, hidden], f16(32 * hidden)),
            (p + "self_attn.v_proj.weight", "F32", [32, hidden], gauss(32 * hidden)),
            (p + "self_attn.o_proj.weight", "BF16", [32, hidden], bf16(32 * hidden)),
            (p + "mlp.down_proj.weight", "F32", [hidden, ff], gauss(hidden * ff)),
            (p + "input_layernorm.weight", "F32", [hidden], f32(wide(hidden))),
        ]
    tensors += [("model.norm.weight", "F32", [hidden], f32(wide(hidden))),
                ("lm_head.weight", "F32", [16, hidden], designed())]
    write_safetensors(os.path.join(d, "model.safetensors"), tensors)

elements_fixture(os.path.join(out, "elements"))
sharded_fixture(os.path.join(out, "sharded"))
lfm2_fixture(os.path.join(out, "lfm2"))
def engine_fixture(d):
    """For KELVAMOOR_PROFILE=engine: a Qwen3-MoE whose projections and
    experts are E4M3 with 128 by 128 block scales (partial blocks, the
    scales in the other weight file than their weights, some in BF16), and
    a yarn rotary scaling."""
    os.makedirs(d)
    hidden, experts, width, rows = 256, 4, 320, 16
    write_json(os.path.join(d, "config.json"), {
        "architectures": ["Qwen3MoeForCausalLM"], "num_hidden_layers": 2, "hidden_size": hidden,
        "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 64, "intermediate_size": 512,
        "moe_intermediate_size": width, "num_experts": experts, "num_experts_per_tok": 2,
        "norm_topk_prob": True, "rms_norm_eps": 1e-06, "rope_theta": 1000000, "vocab_size": rows,
        "max_position_embeddings": 4096,
        "rope_scaling": {"rope_type": "yarn", "factor": 4.0, "original_max_position_embeddings": 1024},
        "quantization_config": {"quant_method": "fp8", "fmt": "e4m3", "weight_block_size": [128, 128]}})
    bf16 = lambda n: b"".join(struct.pack("<f", rng.gauss(0, 0.05))[2:] for _ in range(n))
    def e4m3(n):
        # Every pattern but the one NaN.
        return bytes(b if (b & 0x7F) != 0x7F else 0x3F for b in rand_bytes(n))
    def fp8(name, r, c, weights, scales, scale_dtype="F32"):
        grid = [(r + 127) // 128, (c + 127) // 128]
        vals = [2.0 ** rng.uniform(-12, -6) for _ in range(grid[0] * grid[1])]
        data = f32(vals) if scale_dtype == "F32" else b"".join(struct.pack("<f", v)[2:] for v in vals)
        weights.append((name + ".weight", "F8_E4M3", [r, c], e4m3(r * c)))
        scales.append((name + ".weight_scale_inv", scale_dtype, grid, data))
    first, second = [("model.embed_tokens.weight", "BF16", [rows, hidden], bf16(rows * hidden))], []
    for i in range(2):
        p = "model.layers.%d." % i
        weights, scales = (first, second) if i == 0 else (second, first)
        weights += [(p + "input_layernorm.weight", "BF16", [hidden], bf16(hidden)),
                    (p + "post_attention_layernorm.weight", "BF16", [hidden], bf16(hidden)),
                    (p + "self_attn.q_norm.weight", "BF16", [64], bf16(64)),
                    (p + "self_attn.k_norm.weight", "BF16", [64], bf16(64)),
                    (p + "mlp.gate.weight", "BF16", [experts, hidden], bf16(experts * hidden))]
        fp8(p + "self_attn.q_proj", 256, hidden, weights, scales)
        fp8(p + "self_attn.k_proj", 128, hidden, weights, scales, "BF16")
        fp8(p + "self_attn.v_proj", 128, hidden, weights, scales)
        fp8(p + "self_attn.o_proj", hidden, 256, weights, scales)
        for e in range(experts):
            x = p + "mlp.experts.%d." % e
            fp8(x + "gate_proj", width, hidden, weights, scales)
            fp8(x + "up_proj", width, hidden, weights, scales)
            fp8(x + "down_proj", hidden, width, weights, scales)
    second.append(("model.norm.weight", "BF16", [hidden], bf16(hidden)))
    weight_map = {}
    for n, tensors in (("model-00001-of-00002.safetensors", first), ("model-00002-of-00002.safetensors", second)):
        write_safetensors(os.path.join(d, n), tensors)
        for t in tensors:
            weight_map[t[0]] = n
    write_json(os.path.join(d, "model.safetensors.index.json"), {"metadata": {}, "weight_map": weight_map})

superblock_fixture(os.path.join(out, "superblocks"))
engine_fixture(os.path.join(out, "engine"))
PY

# --- whole-file comparison --------------------------------------------------
# Both programs get the same arguments from the same folder, so their
# messages must match too, apart from the elapsed time.
# The k-quant names once more with KELVAMOOR_KQUANTS=1 (the "+k" runs), and
# some types with KELVAMOOR_PROFILE=engine (the "+e" runs: the engine
# fixture converts only with it; the others as well).
types=(f32 f16 bf16 q4_0 q4_1 q5_0 q5_1 q8_0 q2_k q3_k_s q3_k_m q3_k_l q4_k_s q4_k_m q5_k_s q5_k_m q6_k
       q2_k+k q3_k_s+k q3_k_m+k q3_k_l+k q4_k_s+k q4_k_m+k q5_k_s+k q5_k_m+k q6_k+k
       f32+e q8_0+e q3_k_m+e q4_k_m+e q6_k+e)
models=("$root/examples/tiny-qwen3" "$work/fixtures/elements" "$work/fixtures/sharded" "$work/fixtures/lfm2"
        "$work/fixtures/superblocks" "$work/fixtures/engine")

convert() {  # side model type name, then the program and its launcher
    local side=$1 model=$2 type=$3 name=$4
    shift 4
    local status=0 kquants=0 profile=()
    if [[ $type == *+k ]]; then
        type=${type%+k}
        kquants=1
    elif [[ $type == *+e ]]; then
        type=${type%+e}
        profile=(KELVAMOOR_PROFILE=engine)
    fi
    (cd "$work/out" && env KELVAMOOR_KQUANTS=$kquants "${profile[@]}" "$@" -v "$model" "$name.gguf" "$type") \
        >"$work/$side/$name.out" 2>"$work/$side/$name.err" || status=$?
    echo "$status" >"$work/$side/$name.status"
    sed -i '/^\[kelvamoor\] Время: /d' "$work/$side/$name.out"
    if [ -e "$work/out/$name.gguf" ]; then mv "$work/out/$name.gguf" "$work/$side/$name.gguf"; fi
}

passed=0 failed=0
for model in "${models[@]}"; do
    for type in "${types[@]}"; do
        # The engine fixture converts only with the profile.
        if [[ $model == */engine && $type != *+e ]]; then continue; fi
        name=$(basename "$model")-$type
        convert native "$model" "$type" "$name" "$root/$native/kelvamoor"
        convert emulated "$model" "$type" "$name" qemu-aarch64 "$root/$cross/kelvamoor"
        problem=""
        for side in native emulated; do
            if [ "$(cat "$work/$side/$name.status")" != 0 ]; then
                problem+=" $side run failed ($(head -c 300 "$work/$side/$name.err"))"
            fi
        done
        if [ -z "$problem" ]; then
            cmp -s "$work/native/$name.gguf" "$work/emulated/$name.gguf" ||
                problem+=" files differ: $(cmp "$work/native/$name.gguf" "$work/emulated/$name.gguf" 2>&1 | head -n 1)"
            cmp -s "$work/native/$name.out" "$work/emulated/$name.out" || problem+=" standard output differs"
            cmp -s "$work/native/$name.err" "$work/emulated/$name.err" || problem+=" standard error differs"
        fi
        if [ -z "$problem" ]; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
            say "$name:$problem"
        fi
    done
done
t_compare=$SECONDS

say "times (s): setup $t_setup, cross build $((t_cross_build - t_setup)), emulated tests" \
    "$((t_cross_test - t_cross_build)), native build $((t_native_build - t_cross_test)), comparison" \
    "$((t_compare - t_native_build)), total $SECONDS"
say "native against emulated (files in $cross/compare):"
echo "compare: $passed passed, $failed failed"
((failed == 0))
