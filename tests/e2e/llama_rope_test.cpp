// Llama files converted with KELVAMOOR_LLAMA_ROPE: the rows of the query
// and key projections, and of their biases, paired within their heads for
// every output type, everything else as without the switch. Each converted
// file is compared with the conversion, without the switch, of a copy of
// the checkpoint whose rows the test itself has reordered.
#include "e2e/e2e_util.h"

using ktest::StTensor;
using ktest::TempDir;

namespace {

const std::vector<std::string> kSwitchOn = {"KELVAMOOR_LLAMA_ROPE=1"};
const std::vector<std::string> kSwitchOff = {"KELVAMOOR_LLAMA_ROPE"};

// Rows of 256 values, so that the k-quant recipes store the projections in
// super-blocks.
constexpr uint64_t kHidden = 256, kHeadRows = 16;

// F32 rows that tell where they come from: every row of every tensor has
// values of its own.
StTensor rows_tensor(const std::string& name, std::vector<uint64_t> shape, float tensor_seed) {
    const uint64_t rows = shape[0], row = shape.size() > 1 ? shape[1] : 1;
    std::vector<float> v(rows * row);
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < row; ++c) {
            const float sign = (r + c) % 3 == 0 ? -1.0f : 1.0f;
            v[r * row + c] = sign * (tensor_seed + 0.01f * static_cast<float>(r + 1) + 0.0003f * static_cast<float>(c));
        }
    }
    return {name, "F32", std::move(shape), ktest::f32_bytes(v)};
}

// Stored row h·D + 2i + j is the source's row h·D + j·D/2 + i.
std::vector<uint8_t> paired_rows(const StTensor& t, uint64_t heads) {
    const uint64_t rows = t.shape[0], row_bytes = t.data.size() / rows, d = rows / heads;
    std::vector<uint8_t> out(t.data.size());
    for (uint64_t h = 0; h < heads; ++h) {
        for (uint64_t i = 0; i < d / 2; ++i) {
            for (uint64_t j = 0; j < 2; ++j) {
                std::memcpy(out.data() + (h * d + 2 * i + j) * row_bytes,
                            t.data.data() + (h * d + j * d / 2 + i) * row_bytes, row_bytes);
            }
        }
    }
    return out;
}

struct Llama {
    std::string arch = "LlamaForCausalLM";
    uint64_t heads = 4, kv_heads = 2;
    uint64_t k_rows = 0;  // 0: 16 for each key head
    // Reorder these projections' rows in the checkpoint itself: what the
    // switch must do to the original.
    bool pair_q = false, pair_k = false;
};

// Writes a two-layer Llama-shaped model into `dir` (created).
void write_llama(const std::string& dir, const Llama& m) {
    ktest::make_dirs(dir);
    ktest::write_file(dir + "/config.json",
                      R"({"architectures":[")" + m.arch + R"("],"num_hidden_layers":2,"hidden_size":)" + std::to_string(kHidden) + "," +
                          R"("intermediate_size":128,"num_attention_heads":)" + std::to_string(m.heads) +
                          R"(,"num_key_value_heads":)" + std::to_string(m.kv_heads) +
                          R"(,"head_dim":16,"rms_norm_eps":1e-05,"rope_theta":10000,"vocab_size":16})");
    const uint64_t q_rows = m.heads * kHeadRows, k_rows = m.k_rows ? m.k_rows : m.kv_heads * kHeadRows;
    std::vector<StTensor> t = {rows_tensor("model.embed_tokens.weight", {16, kHidden}, 0.1f)};
    float seed = 0.2f;
    for (int layer = 0; layer < 2; ++layer) {
        const std::string l = "model.layers." + std::to_string(layer) + ".";
        auto add = [&](const std::string& name, std::vector<uint64_t> shape, bool pair, uint64_t heads) {
            StTensor x = rows_tensor(l + name, std::move(shape), seed += 0.1f);
            if (pair) x.data = paired_rows(x, heads);
            t.push_back(std::move(x));
        };
        add("input_layernorm.weight", {kHidden}, false, 0);
        add("self_attn.q_proj.weight", {q_rows, kHidden}, m.pair_q, m.heads);
        add("self_attn.q_proj.bias", {q_rows}, m.pair_q, m.heads);
        add("self_attn.k_proj.weight", {k_rows, kHidden}, m.pair_k, m.kv_heads);
        add("self_attn.k_proj.bias", {k_rows}, m.pair_k, m.kv_heads);
        add("self_attn.v_proj.weight", {k_rows, kHidden}, false, 0);
        add("self_attn.v_proj.bias", {k_rows}, false, 0);
        add("self_attn.o_proj.weight", {kHidden, q_rows}, false, 0);
        add("post_attention_layernorm.weight", {kHidden}, false, 0);
        add("mlp.gate_proj.weight", {128, kHidden}, false, 0);
        add("mlp.up_proj.weight", {128, kHidden}, false, 0);
        add("mlp.down_proj.weight", {kHidden, 128}, false, 0);
    }
    t.push_back(rows_tensor("model.norm.weight", {kHidden}, 0.3f));
    t.push_back(rows_tensor("lm_head.weight", {16, kHidden}, 0.4f));
    ktest::write_safetensors(dir + "/model.safetensors", t);
}

// Converts `model` to `type` into a file named after both; the run must
// succeed.
struct Converted {
    std::string bytes;
    std::string err;
};
Converted convert(const TempDir& dir, const std::string& model, const std::string& type,
                  const std::vector<std::string>& env) {
    const std::string out = dir / ("out-" + std::to_string(std::hash<std::string>{}(model + type + env[0])) + ".gguf");
    auto r = ktest::run_kelvamoor({model, out, type}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return {ktest::read_file(out), r.err};
}

// The F32 values of tensor `name` of a converted file.
std::vector<float> f32_tensor(const std::string& bytes, const TempDir& dir, const std::string& name) {
    const std::string path = dir / "inspect.gguf";
    ktest::write_file(path, bytes);
    const ktest::GgufRead g = ktest::read_gguf(path);
    for (size_t i = 0; i < g.tensors.size(); ++i) {
        if (g.tensors[i].name != name) continue;
        EXPECT_EQ(g.tensors[i].type, static_cast<uint32_t>(kelvamoor::GgmlType::F32));
        return e2e::f32_values(g, i);
    }
    ADD_FAILURE() << "no tensor " << name;
    return {};
}

}  // namespace

// For every output type the switch gives the file of a checkpoint whose
// query and key rows (weights and biases) were paired beforehand, with the
// key's own head count (grouped-query attention: 4 query heads, 2 key
// heads); the pairing changes the file, and the run says nothing more.
TEST(LlamaRope, QueryAndKeyRowsPairedForEveryOutputType) {
    TempDir dir;
    const std::string original = dir / "a/llama-tiny", paired = dir / "b/llama-tiny";
    write_llama(original, {});
    write_llama(paired, {.pair_q = true, .pair_k = true});
    // The k-quant names with real super-blocks: Q4_K and Q6_K rows.
    const std::vector<std::string> kquants = {"KELVAMOOR_KQUANTS=1"};
    for (const std::string type : {"f32", "f16", "bf16", "q8_0", "q4_0", "q5_1", "q4_k_m", "q6_k"}) {
        SCOPED_TRACE(type);
        const bool k = type.ends_with("_k") || type.ends_with("_k_m");
        auto with = [&](const std::vector<std::string>& env) {
            std::vector<std::string> all = env;
            if (k) all.insert(all.end(), kquants.begin(), kquants.end());
            return all;
        };
        const Converted on = convert(dir, original, type, with(kSwitchOn));
        const Converted want = convert(dir, paired, type, with(kSwitchOff));
        const Converted off = convert(dir, original, type, with(kSwitchOff));
        EXPECT_TRUE(on.bytes == want.bytes);
        EXPECT_FALSE(on.bytes == off.bytes);
        EXPECT_EQ(on.err, off.err);
        if (k) {
            // The projections really are super-blocks (Q4_K or Q6_K).
            ktest::write_file(dir / "inspect.gguf", on.bytes);
            const ktest::GgufRead g = ktest::read_gguf(dir / "inspect.gguf");
            const uint32_t want_type = type == "q6_k" ? 14 : 12;
            for (const auto& t : g.tensors) {
                if (t.name.ends_with("attn_q.weight") || t.name.ends_with("attn_k.weight")) {
                    EXPECT_EQ(t.type, want_type) << t.name;
                }
            }
        }
    }

    // Row by row in an f32 file: stored row h·16 + 2i + j is the source's
    // row h·16 + 8j + i, for the weights' rows of 64 values and the biases'
    // single values alike.
    const Converted f32 = convert(dir, original, "f32", kSwitchOn);
    const std::string shard = original + "/model.safetensors";
    auto reader = kelvamoor::SafetensorsReader::open(shard);
    ASSERT_TRUE(reader.has_value());
    const struct {
        std::string source, stored;
        uint64_t row;
    } checked[] = {
        {"model.layers.1.self_attn.q_proj.weight", "blk.1.attn_q.weight", kHidden},
        {"model.layers.1.self_attn.k_proj.weight", "blk.1.attn_k.weight", kHidden},
        {"model.layers.0.self_attn.q_proj.bias", "layers.0.self_attn.q_proj.bias", 1},
        {"model.layers.0.self_attn.k_proj.bias", "layers.0.self_attn.k_proj.bias", 1},
    };
    for (const auto& c : checked) {
        SCOPED_TRACE(c.stored);
        const kelvamoor::TensorEntry* e = reader->find(c.source);
        ASSERT_NE(e, nullptr);
        const std::vector<uint8_t> raw = ktest::tensor_bytes(*reader, *e);
        std::vector<float> source(raw.size() / 4);
        std::memcpy(source.data(), raw.data(), raw.size());
        const std::vector<float> stored = f32_tensor(f32.bytes, dir, c.stored);
        ASSERT_EQ(stored.size(), source.size());
        const uint64_t rows = source.size() / c.row;
        for (uint64_t h = 0; h < rows / kHeadRows; ++h) {
            for (uint64_t i = 0; i < kHeadRows / 2; ++i) {
                for (uint64_t j = 0; j < 2; ++j) {
                    const uint64_t out = h * kHeadRows + 2 * i + j, in = h * kHeadRows + j * kHeadRows / 2 + i;
                    EXPECT_TRUE(std::equal(stored.begin() + static_cast<std::ptrdiff_t>(out * c.row),
                                           stored.begin() + static_cast<std::ptrdiff_t>((out + 1) * c.row),
                                           source.begin() + static_cast<std::ptrdiff_t>(in * c.row)))
                        << "row " << out;
                }
            }
        }
    }
}

// A projection whose rows do not split into heads of an even number of
// rows (30 key rows in 2 heads) keeps its order with one warning each,
// while the query rows are paired; another family is left as it is.
TEST(LlamaRope, UnsplittableShapesAndOtherFamiliesKeepTheirRows) {
    TempDir dir;
    write_llama(dir / "a/odd", {.k_rows = 30});
    write_llama(dir / "b/odd", {.k_rows = 30, .pair_q = true});
    const Converted on = convert(dir, dir / "a/odd", "q8_0", kSwitchOn);
    const Converted want = convert(dir, dir / "b/odd", "q8_0", kSwitchOff);
    EXPECT_TRUE(on.bytes == want.bytes);
    // The tokenizer's note comes first.
    std::string warnings = convert(dir, dir / "a/odd", "q8_0", kSwitchOff).err;
    for (int layer = 0; layer < 2; ++layer) {
        for (std::string what : {"weight [30, " + std::to_string(kHidden) + "]", std::string("bias [30]")}) {
            warnings += "[kelvamoor] ВНИМАНИЕ: model.layers." + std::to_string(layer) + ".self_attn.k_proj." + what +
                        ", голов: 2 — строки не делятся на головы с чётным числом строк, порядок строк не изменён.\n";
        }
    }
    EXPECT_EQ(on.err, warnings);

    write_llama(dir / "qwen3", {.arch = "Qwen3ForCausalLM"});
    for (const std::string type : {"f16", "q8_0"}) {
        const Converted qwen = convert(dir, dir / "qwen3", type, kSwitchOn);
        const Converted off = convert(dir, dir / "qwen3", type, kSwitchOff);
        EXPECT_EQ(qwen.err, off.err);
        EXPECT_TRUE(qwen.bytes == off.bytes) << type;
    }
}
