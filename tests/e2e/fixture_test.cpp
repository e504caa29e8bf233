// Whole runs of the binary on small fixtures: element types, shard layouts,
// the LFM2 family, and the failure paths with what they leave on disk.
#include "e2e/e2e_util.h"

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvamoor;
using ktest::StTensor;
using ktest::TempDir;

namespace {

// Repeatable bytes for tensor data. Bits 16 to 23 of the state are used because the low bits of
// such a generator repeat after a short period. The bytes are not limited to ordinary numbers when
// read as floats, which the decoders have to cope with.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    uint32_t x = seed;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// Counts hidden entries too, so a leftover staging file shows up even if its name starts with a
// dot. The path stands in single quotes and must not contain one itself. Only the output of wc is
// read: a folder that does not exist also counts as 0, so check with path_exists where that
// difference matters.
size_t entries_in(const std::string& dir) {
    auto r = ktest::run({"/bin/sh", "-c", "ls -A '" + dir + "' | wc -l"});
    return std::stoul(r.out);
}

// A model folder with a config and one shard.
std::string simple_model(const TempDir& dir, const std::vector<StTensor>& tensors,
                         const std::string& config = e2e::qwen3_config()) {
    // The folder name is fixed, so a second call with the same TempDir rewrites the same config
    // and shard. Use it only once the runs on the first model are over.
    std::string m = dir / "m";
    ktest::make_dirs(m);
    ktest::write_file(m + "/config.json", config);
    ktest::write_safetensors(m + "/model.safetensors", tensors);
    return m;
}

// Builds n small tensors whose names have no translation and so reach the output unchanged. Each
// gets its own seed, so mixed-up data would be noticed.
std::vector<StTensor> many_tensors(int n) {
    std::vector<StTensor> t;
    for (int i = 0; i < n; ++i) {
        std::string name = "t";
        // Starting at 100 keeps the names three digits long, t100 to t144 for 45 tensors, so byte
        // order and numeric order agree.
        name += std::to_string(100 + i);
        t.push_back({name, "F32", {4}, e2e::f32s(4, 1, i)});
    }
    return t;
}

}  // namespace

// Each element type goes in once and comes out in a block type and in a plain one. Byte counts
// must match shape times element size, as in 2 * 32 * 8 = 512 for the F64 weight. Rows are 32 long
// because a Q4_0 block holds 32 values.
TEST(Fixture, EveryElementTypeDecodes) {
    TempDir dir;
    std::vector<StTensor> t = {
        {"model.embed_tokens.weight", "F32", {8, 32}, e2e::f32s(256)},
        {"model.layers.0.mlp.gate_proj.weight", "F16", {4, 32}, random_bytes(256, 1)},
        {"model.layers.0.mlp.up_proj.weight", "BF16", {4, 32}, random_bytes(256, 2)},
        {"model.layers.0.mlp.down_proj.weight", "F64", {2, 32}, random_bytes(512, 3)},
        {"i8", "I8", {64}, random_bytes(64, 4)},
        {"u8", "U8", {2, 32}, random_bytes(64, 5)},
        {"flags", "BOOL", {64}, random_bytes(64, 6)},
        {"i64", "I64", {32}, random_bytes(256, 7)},
        {"i32", "I32", {32}, random_bytes(128, 8)},
        {"i16", "I16", {32}, random_bytes(64, 9)},
    };
    std::string m = simple_model(dir, t);
    std::string shard = m + "/model.safetensors";
    for (auto [arg, matrix] : {std::pair{"q4_0", GgmlType::Q4_0}, std::pair{"bf16", GgmlType::BF16}}) {
        std::string out = dir / (std::string(arg) + ".gguf");
        auto r = ktest::run_kelvamoor({m, out, arg});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // One-dimensional tensors are not quantized: under q4_0 they fall back to F16, while bf16
        // applies to them as it is. The two-dimensional "u8" follows the matrix type although its
        // name has no translation, so the shape decides here and not the name.
        GgmlType vec = matrix == GgmlType::Q4_0 ? GgmlType::F16 : matrix;
        e2e::check_tensors(ktest::read_gguf(out),
                           {{shard, "model.embed_tokens.weight", "token_embd.weight", {8, 32}, matrix},
                            {shard, "model.layers.0.mlp.gate_proj.weight", "blk.0.ffn_gate.weight", {4, 32}, matrix},
                            {shard, "model.layers.0.mlp.up_proj.weight", "blk.0.ffn_up.weight", {4, 32}, matrix},
                            {shard, "model.layers.0.mlp.down_proj.weight", "blk.0.ffn_down.weight", {2, 32}, matrix},
                            {shard, "i8", "i8", {64}, vec},
                            {shard, "u8", "u8", {2, 32}, matrix},
                            {shard, "flags", "flags", {64}, vec},
                            {shard, "i64", "i64", {32}, vec},
                            {shard, "i32", "i32", {32}, vec},
                            {shard, "i16", "i16", {32}, vec}});
    }
}

TEST(Fixture, ShardLayouts) {
    TempDir dir;
    // Sharded with an index naming the shards out of order; a stray shard
    // not in the index is ignored.
    std::string m = dir / "sharded";
    ktest::make_dirs(m);
    ktest::write_file(m + "/config.json", e2e::qwen3_config());
    ktest::write_safetensors(m + "/model-00002-of-00002.safetensors",
                             {{"model.norm.weight", "F32", {32}, e2e::f32s(32)}});
    ktest::write_safetensors(m + "/model-00001-of-00002.safetensors",
                             {{"model.embed_tokens.weight", "BF16", {16, 32}, random_bytes(1024, 3)},
                              {"lm_head.weight", "F32", {16, 32}, e2e::f32s(512, 1, 9)}});
    ktest::write_safetensors(m + "/stray.safetensors", {{"stray", "F32", {1}, e2e::f32s(1)}});
    ktest::write_file(m + "/model.safetensors.index.json",
                      R"({"metadata":{},"weight_map":{"model.norm.weight":"model-00002-of-00002.safetensors",)"
                      R"("lm_head.weight":"model-00001-of-00002.safetensors",)"
                      R"("model.embed_tokens.weight":"model-00001-of-00002.safetensors"}})");
    // The output must follow the shard names, not the index, which mentions the second shard
    // first. Within a shard the order written counts: the embedding stays ahead of lm_head.weight,
    // which would come first by name.
    auto r = ktest::run_kelvamoor({m, dir / "s.gguf", "q8_0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto g = ktest::read_gguf(dir / "s.gguf");
    // The config has no vocabulary size; 16 is the row count of the {16, 32} embedding.
    EXPECT_EQ(std::get<uint32_t>(g.find("qwen3.vocab_size")->value), 16u);
    std::string s1 = m + "/model-00001-of-00002.safetensors", s2 = m + "/model-00002-of-00002.safetensors";
    e2e::check_tensors(g, {{s1, "model.embed_tokens.weight", "token_embd.weight", {16, 32}, GgmlType::Q8_0},
                           {s1, "lm_head.weight", "output.weight", {16, 32}, GgmlType::Q8_0},
                           {s2, "model.norm.weight", "output_norm.weight", {32}, GgmlType::F32}});

    // Folder scan: *.safetensors in byte order, other extensions ignored.
    std::string f = dir / "scan";
    ktest::make_dirs(f);
    ktest::write_file(f + "/config.json", e2e::qwen3_config());
    // "model-10" sorts before "model-2" because the byte '1' is smaller than '2', so "ten" is
    // expected first. The extension is matched with case, which leaves the upper-case file out.
    ktest::write_safetensors(f + "/model-2.safetensors", {{"two", "F32", {2}, e2e::f32s(2)}});
    ktest::write_safetensors(f + "/model-10.safetensors", {{"ten", "F32", {2}, e2e::f32s(2)}});
    ktest::write_safetensors(f + "/x.SAFETENSORS", {{"upper", "F32", {2}, e2e::f32s(2)}});
    r = ktest::run_kelvamoor({f, dir / "f.gguf"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    g = ktest::read_gguf(dir / "f.gguf");
    ASSERT_EQ(g.tensors.size(), 2u);
    EXPECT_EQ(g.tensors[0].name, "ten");
    EXPECT_EQ(g.tensors[1].name, "two");
    // No embedding and no size in the config: the key is left out rather than written with a
    // made-up value.
    EXPECT_EQ(g.find("qwen3.vocab_size"), nullptr);
}

// This family mixes convolution and attention layers, so some metadata is worked out per layer.
// The config carries one layer of each kind, and an intermediate_size of 999 that must not win
// over the block_ff_dim settings.
TEST(Fixture, Lfm2Model) {
    TempDir dir;
    const std::string config =
        R"({"architectures":["Lfm2ForCausalLM"],"num_hidden_layers":2,"hidden_size":64,)"
        R"("num_attention_heads":4,"num_key_value_heads":2,"layer_types":["conv","full_attention"],)"
        R"("conv_L_cache":3,"norm_eps":1e-05,"block_ff_dim":192,"block_auto_adjust_ff_dim":true,)"
        R"("block_ffn_dim_multiplier":1.0,"block_multiple_of":64,"intermediate_size":999})";
    std::string m = simple_model(dir,
                                 {{"model.embed_tokens.weight", "F32", {8, 64}, e2e::f32s(512)},
                                  {"model.layers.0.conv.conv.weight", "F32", {64, 1, 3}, e2e::f32s(192, 1, 2)},
                                  {"model.layers.0.conv.in_proj.weight", "F32", {192, 64}, e2e::f32s(192 * 64, 1, 3)},
                                  {"model.embedding_norm.weight", "F32", {64}, e2e::f32s(64, 1, 4)}},
                                 config);
    auto r = ktest::run_kelvamoor({"-v", m, dir / "l.gguf", "q4_1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The log shows the source shape [64, 1, 3]; the file stores it without the middle dimension
    // of 1, as the tensor check below expects. The convolution weight also stays F32 although q4_1
    // was asked for.
    EXPECT_NE(r.err.find("model.layers.0.conv.conv.weight → blk.0.shortconv.conv.weight  [64, 1, 3] → F32\n"),
              std::string::npos);
    auto g = ktest::read_gguf(dir / "l.gguf");
    auto k = e2e::keys(g);
    const std::vector<std::string> want = {
        "general.architecture", "general.name", "lfm2.block_count", "lfm2.embedding_length",
        "lfm2.attention.head_count", "lfm2.vocab_size", "lfm2.attention.key_length",
        "lfm2.attention.value_length", "general.file_type", "lfm2.attention.head_count_kv",
        "lfm2.shortconv.l_cache", "lfm2.attention.layer_norm_rms_epsilon", "lfm2.feed_forward_length"};
    EXPECT_EQ(k, want);
    // One entry per layer: the "conv" layer has no attention and gets 0, the "full_attention"
    // layer gets the configured 2.
    EXPECT_EQ(std::get<std::vector<uint32_t>>(g.find("lfm2.attention.head_count_kv")->value),
              (std::vector<uint32_t>{0, 2}));
    // 192 is cut to two thirds, 128, multiplied by 1.0 and rounded up to a multiple of 64, which
    // 128 already is.
    EXPECT_EQ(std::get<uint32_t>(g.find("lfm2.feed_forward_length")->value), 128u);
    std::string s = m + "/model.safetensors";
    e2e::check_tensors(g, {{s, "model.embed_tokens.weight", "token_embd.weight", {8, 64}, GgmlType::Q4_1},
                           {s, "model.layers.0.conv.conv.weight", "blk.0.shortconv.conv.weight", {64, 3}, GgmlType::F32},
                           {s, "model.layers.0.conv.in_proj.weight", "blk.0.shortconv.in_proj.weight", {192, 64},
                            GgmlType::Q4_1},
                           {s, "model.embedding_norm.weight", "token_embd_norm.weight", {64}, GgmlType::F32}});
}

TEST(Fixture, ProgressCountsEveryTwentiethAndTheLast) {
    TempDir dir;
    std::string m = simple_model(dir, many_tensors(45));
    auto r = ktest::run_kelvamoor({m, dir / "p.gguf"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The comparison stops at the closing message, because what follows it holds the output path
    // and the elapsed time. Of 45 tensors, 20 and 40 are reported as multiples of twenty and 45 as
    // the last.
    EXPECT_EQ(r.out.substr(0, r.out.find("[kelvamoor] Готово")),
              "[kelvamoor] Конвертация 45 тензоров → f16...\n\r[kelvamoor] 20/45\r[kelvamoor] 40/45"
              "\r[kelvamoor] 45/45\n[kelvamoor] Записано: 45 тензоров\n");
}

// A header with only metadata is a valid checkpoint of zero tensors, and the run succeeds. A
// missing tokenizer.json is likewise only a message on standard error, not a failure.
TEST(Fixture, EmptyCheckpointGivesMetadataOnlyFile) {
    TempDir dir;
    std::string m = dir / "m";
    ktest::make_dirs(m);
    ktest::write_file(m + "/config.json", e2e::qwen3_config());
    ktest::write_safetensors_raw(m + "/model.safetensors", R"({"__metadata__":{"format":"pt"}})", {});
    auto r = ktest::run_kelvamoor({m, dir / "e.gguf"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // No counter is printed for zero tensors, but the newline that ends the progress line still
    // is.
    EXPECT_EQ(r.out.substr(0, r.out.find("[kelvamoor] Готово")),
              "[kelvamoor] Конвертация 0 тензоров → f16...\n\n[kelvamoor] Записано: 0 тензоров\n");
    EXPECT_EQ(r.err, "[kelvamoor] Не найден tokenizer.json в " + m + " — словарь не записан.\n");
    auto g = ktest::read_gguf(dir / "e.gguf");
    EXPECT_TRUE(g.tensors.empty());
    // Even without tensor data the file is padded to the 32-byte alignment.
    EXPECT_EQ(g.bytes.size() % 32, 0u);
}

TEST(Fixture, FailuresLeaveNothingBehind) {
    TempDir dir;
    // No config: fails before any folder is made.
    ktest::make_dirs(dir / "empty");
    auto r = ktest::run_kelvamoor({dir / "empty", dir / "new/dir/x.gguf"});
    EXPECT_EQ(r.exit_code, 1);
    // The slash binds tighter than the plus, so dir / "empty" is joined to a path before it is
    // added to the message.
    EXPECT_EQ(r.err, "[kelvamoor] Ошибка: Не найден config.json в " + dir / "empty" + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(ktest::path_exists(dir / "new"));

    // No layer count: fails even without weights.
    ktest::make_dirs(dir / "nolayers");
    ktest::write_file(dir / "nolayers/config.json", R"({"architectures":["Qwen3ForCausalLM"]})");
    // This folder has no shard either. The layer count must be the fault reported, so the config
    // is judged before any weights are looked for.
    r = ktest::run_kelvamoor({dir / "nolayers", dir / "x.gguf"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[kelvamoor] Ошибка: В config.json нет числа слоёв\n");

    // An unknown dtype stops the loop when it reaches that tensor, after
    // the progress of the ones before; the new folders stay, no file does,
    // and an existing output survives.
    auto tensors = many_tensors(24);
    // Two U16 values take 4 bytes, so the shard itself is well formed and only the type is
    // unknown. Although "bad" sorts before "t100", it is handled last because the shard lists it
    // last.
    tensors.push_back({"bad", "U16", {2}, {1, 2, 3, 4}});
    std::string m = simple_model(dir, tensors);
    r = ktest::run_kelvamoor({m, dir / "new/dir/model.gguf"});
    EXPECT_EQ(r.exit_code, 1);
    // On a pipe the progress line is left without a newline when the run fails. The case on a
    // terminal, which does end the line, has its own test further down.
    EXPECT_EQ(r.out, "[kelvamoor] Конвертация 25 тензоров → f16...\n\r[kelvamoor] 20/25");
    EXPECT_NE(r.err.find("[kelvamoor] Ошибка: safetensors: неизвестный dtype U16\n"), std::string::npos);
    EXPECT_TRUE(ktest::path_exists(dir / "new/dir"));
    // Zero includes hidden files, so the staging file must be gone as well.
    EXPECT_EQ(entries_in(dir / "new/dir"), 0u);
    ktest::write_file(dir / "keep.gguf", "precious");
    // This time the output already exists. Its old content must still be there, so the new data
    // may not go straight into it.
    r = ktest::run_kelvamoor({m, dir / "keep.gguf"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(ktest::read_file(dir / "keep.gguf"), "precious");
}

TEST(Fixture, WriteFailuresAreReportedAtTheEnd) {
    TempDir dir;
    // The output names a folder: everything runs, then the open fails.
    ktest::make_dirs(dir / "taken");
    // Here only the last step can fail, so the count of written tensors is printed while the
    // closing message is not.
    auto r = ktest::run_kelvamoor({e2e::example_model(), dir / "taken"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("[kelvamoor] Записано: 24 тензоров\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Готово"), std::string::npos);
    EXPECT_EQ(r.err, "[kelvamoor] Ошибка: Is a directory (os error 21)\n");

    // A write that fails midway (file size limit): same order, the old file
    // survives and no staging file is left.
    ktest::write_file(dir / "out.gguf", "precious");
    // The limit is 64 blocks. The f32 embedding alone needs 512 * 64 * 4 = 131072 bytes, more than
    // the limit whether the shell counts blocks of 512 or 1024 bytes. exec makes the converter
    // take the shell's place, so the limit and the exit code are its own.
    r = ktest::run({"/bin/sh", "-c",
                    "ulimit -f 64 && exec '" + std::string(KELVAMOOR_BINARY) + "' '" + e2e::example_model() +
                        "' '" + dir / "out.gguf" + "' f32"});
    // Going over the limit raises SIGXFSZ, which kills a process by default. Exit code 1 and error
    // 27 require that the converter survives the signal and sees the failed write instead.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("[kelvamoor] Записано: 24 тензоров\n"), std::string::npos);
    EXPECT_EQ(r.err, "[kelvamoor] Ошибка: File too large (os error 27)\n");
    EXPECT_EQ(ktest::read_file(dir / "out.gguf"), "precious");
    EXPECT_EQ(entries_in(dir.path()), 2u);  // taken/ and out.gguf
}

// An output path that is a symbolic link needs no temporary folder: the
// file it leads to is replaced, and the link stays.
TEST(Fixture, SymbolicLinkOutputWithoutATemporaryFolder) {
    TempDir dir;
    ktest::make_dirs(dir / "out");
    // The target is relative, so it is resolved from the link's folder, and it does not exist yet:
    // the run has to create the file behind a dangling link.
    ASSERT_EQ(symlink("out/model.gguf", (dir / "link.gguf").c_str()), 0);
    // TMPDIR points to a folder that does not exist, so any use of the temporary folder would make
    // the run fail. The output is given relative to the working directory set by the last
    // argument, and the closing message must repeat it as typed.
    auto r = ktest::run_kelvamoor({e2e::example_model(), "link.gguf"}, {"TMPDIR=/nonexistent"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[kelvamoor] Готово: link.gguf\n"), std::string::npos) << r.out;
    auto plain = ktest::run_kelvamoor({e2e::example_model(), dir / "plain.gguf"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    // EXPECT_TRUE on the comparison, unlike EXPECT_EQ, does not print both binary files when they
    // differ.
    EXPECT_TRUE(ktest::read_file(dir / "out/model.gguf") == ktest::read_file(dir / "plain.gguf"));
    struct stat st{};
    // lstat looks at the link itself. stat would follow it and describe the model file, and the
    // check below could not tell whether the link was replaced.
    ASSERT_EQ(lstat((dir / "link.gguf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The model is the only entry, so a staging file made beside it must have been moved or
    // removed.
    EXPECT_EQ(entries_in(dir / "out"), 1u);
}

// An existing file that cannot be opened for writing is not replaced: the
// run fails at the end with the system's refusal, the file as it was.
TEST(Fixture, WriteProtectedOutputIsLeftAsItIs) {
    // A command prefix for the runs below. It stays empty for an ordinary user, who is bound by
    // the permission bits anyway.
    std::vector<std::string> as_user;
    if (geteuid() == 0) {
        // Root may write any file; without its capabilities it is held to
        // the permission bits like any user.
        const char* setpriv = access("/usr/bin/setpriv", X_OK) == 0 ? "/usr/bin/setpriv" : "/bin/setpriv";
        as_user = {setpriv, "--bounding-set=-all", "--inh-caps=-all"};
        // A harmless command shows whether capabilities can be dropped at all, as containers may
        // forbid it. Without this probe, a failing setpriv would look like a failing converter.
        std::vector<std::string> probe = as_user;
        probe.push_back("/bin/true");
        if (ktest::run(probe).exit_code != 0) GTEST_SKIP() << "root cannot drop its capabilities here (setpriv)";
    }
    TempDir dir;
    for (const char* name : {"ro.gguf", "target.gguf"}) {
        // Both files are filled before their mode becomes 0444. The link then leads to the second
        // one, so the same refusal is tested directly and through a link.
        ktest::write_file(dir / name, "precious");
        ASSERT_EQ(chmod((dir / name).c_str(), 0444), 0);
    }
    ASSERT_EQ(symlink("target.gguf", (dir / "link.gguf").c_str()), 0);
    for (const char* out : {"ro.gguf", "link.gguf"}) {
        SCOPED_TRACE(out);
        std::vector<std::string> argv = as_user;
        // The prefix comes first, so setpriv, if present, starts the converter with the remaining
        // arguments.
        argv.insert(argv.end(), {KELVAMOOR_BINARY, e2e::example_model(), dir / out});
        auto r = ktest::run(argv);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("[kelvamoor] Записано: 24 тензоров\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Готово"), std::string::npos);
        // Renaming a finished file over the old one needs write permission on the folder only, and
        // that would succeed here. The expected refusal therefore requires the converter to
        // respect the mode of the file itself.
        EXPECT_EQ(r.err, "[kelvamoor] Ошибка: Permission denied (os error 13)\n");
    }
    for (const char* name : {"ro.gguf", "target.gguf"}) {
        EXPECT_EQ(ktest::read_file(dir / name), "precious");
        struct stat st{};
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
        // The mask keeps the permission bits and drops the file type, which st_mode also holds.
        EXPECT_EQ(st.st_mode & 07777, 0444u);
    }
    // ro.gguf, target.gguf and link.gguf; a fourth entry would be a leftover staging file.
    EXPECT_EQ(entries_in(dir.path()), 3u);
}

// Outcomes settled before any conversion starts. Standard output stays empty in each case, and
// even the usage text asked for with -h goes to standard error, there with exit code 0 instead of
// 1.
TEST(Fixture, CommandLineOutcomes) {
    TempDir dir;
    const std::string usage =
        "kelvamoor — HF -> GGUF конвертер\n\nИспользование:\n"
        "  kelvamoor [--hf] [--cache-dir DIR] [-v] <source> <output> [quant_type]\n\n"
        "  source       путь к папке модели, либо repo_id (с --hf)\n"
        "  output       путь к выходному .gguf\n"
        "  quant_type   f32/f16/bf16/q4_k_m/... (по умолчанию f16)\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Several cases carry two possible faults to fix which one is reported: -h wins over a missing
    // folder, and a bad type wins over it too. A regular file as the source gets the same message
    // as a missing folder. Argument numbers start at 1 with the first one after the program name.
    const std::vector<Case> cases = {
        {{}, 1, usage},
        {{"one"}, 1, usage},
        {{dir / "missing", dir / "o.gguf", "-h"}, 0, usage},
        {{dir / "missing", dir / "o.gguf"}, 1, "[kelvamoor] Ошибка: папка " + dir / "missing" + " не найдена\n"},
        {{"", dir / "o.gguf"}, 1, "[kelvamoor] Ошибка: папка  не найдена\n"},
        {{e2e::example_model() + "/config.json", dir / "o.gguf"}, 1,
         "[kelvamoor] Ошибка: папка " + e2e::example_model() + "/config.json не найдена\n"},
        // The type is checked before the source.
        {{dir / "missing", dir / "o.gguf", "q4_k"}, 1,
         "[kelvamoor] Ошибка: Неизвестный формат: \"q4_k\"\nДоступно: bf16, f16, f32, q2_k, q3_k_l, q3_k_m, "
         "q3_k_s, q4_0, q4_1, q4_k_m, q4_k_s, q5_0, q5_1, q5_k_m, q5_k_s, q6_k, q8_0\n"},
        // "--hf" after --cache-dir is the cache folder, not the switch.
        {{"--cache-dir", "--hf", "org/model", dir / "o.gguf"}, 1, "[kelvamoor] Ошибка: папка org/model не найдена\n"},
        {{"\xff", dir / "o.gguf"}, 1, "[kelvamoor] Ошибка: аргумент 1 не в кодировке UTF-8\n"},
    };
    for (const auto& c : cases) {
        auto r = ktest::run_kelvamoor(c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // One check is enough for all cases, since each that names an output uses this path.
    EXPECT_FALSE(ktest::path_exists(dir / "o.gguf"));
}

TEST(Fixture, SameBytesForAnyThreadCount) {
    TempDir dir;
    // Large enough for many pieces and runs, with a tail that ends inside
    // a block and a tensor that is not a whole number of pieces.
    std::string m = simple_model(dir, {{"model.layers.0.mlp.up_proj.weight", "F32", {1536, 2048}, e2e::f32s(1536 * 2048, 4.0f, 1)},
                                       {"model.layers.0.mlp.gate_proj.weight", "BF16", {100, 1056}, random_bytes(100 * 1056 * 2, 2)},
                                       {"tail", "F16", {70001}, random_bytes(140002, 3)}});
    std::string s = m + "/model.safetensors";
    for (const char* type : {"q4_1", "f16"}) {
        // Filled by the first thread count and kept for the others, separately for each output
        // type.
        std::string reference;
        for (const char* threads : {"1", "2", "5", "0"}) {
            std::string out = dir / (std::string(type) + threads + ".gguf");
            // The thread count goes in through the environment. "0" must be accepted too and give
            // the same bytes.
            auto r = ktest::run_kelvamoor({m, out, type}, {std::string("KELVAMOOR_THREADS=") + threads});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            std::string bytes = ktest::read_file(out);
            // True only for the run with one thread. That file is checked in full against the
            // encoders, so the others need only be equal to it.
            if (reference.empty()) {
                reference = bytes;
                GgmlType t = std::string(type) == "f16" ? GgmlType::F16 : GgmlType::Q4_1;
                e2e::check_tensors(ktest::read_gguf(out),
                                   {{s, "model.layers.0.mlp.up_proj.weight", "blk.0.ffn_up.weight", {1536, 2048}, t},
                                    {s, "model.layers.0.mlp.gate_proj.weight", "blk.0.ffn_gate.weight", {100, 1056}, t},
                                    {s, "tail", "tail", {70001}, GgmlType::F16}});
            } else {
                EXPECT_EQ(bytes, reference) << type << " with " << threads << " threads";
            }
        }
    }
}

TEST(Fixture, EachFailureIsReportedAtItsStage) {
    // What the user sees before each failure, and whether the output's
    // folder was made: description faults come before it, metadata and
    // shard faults found while planning after it and after the tokenizer
    // messages.
    const std::string config = e2e::qwen3_config();
    const std::string unknown_arch = R"({"architectures":["MysteryForCausalLM"],"num_hidden_layers":1})";
    // Four rows, which is also the vocabulary size a tokenizer is padded to in the expected
    // messages below.
    const std::vector<StTensor> embedding = {{"model.embed_tokens.weight", "F32", {4, 32}, e2e::f32s(128)}};
    const std::vector<StTensor> other = {{"model.norm.weight", "F32", {32}, e2e::f32s(32)}};
    // Tensor names "a" and "b" appear in neither shard. Here the index serves only to name the
    // shard files and their order.
    const std::string index = R"({"weight_map":{"a":"model-1.safetensors","b":"model-2.safetensors"}})";
    // One broken model and all that is expected of the run. An empty text or list means a missing
    // or broken file, so each case can spoil exactly the parts it needs.
    struct Case {
        const char* what;
        std::string config;            // "" for none
        std::string index;             // "" for none
        std::vector<StTensor> first;   // model-1.safetensors; "broken" when empty
        std::vector<StTensor> second;  // model-2.safetensors; "broken" when empty
        bool tokenizer;                // a tokenizer.json with one token
        std::string error;             // after "[kelvamoor] Ошибка: "; {m} is the model folder
        bool folder_made;              // the output's parent
        bool tokenizer_printed;        // the tokenizer's messages before the error
    };
    // The cases lock the order of the checks. "first shard broken" fails before the folder exists
    // because shards are opened in turn until the embedding is found; when the first shard has it,
    // the fault in the second comes out only during planning. "no hidden size" lies between: the
    // folder is made, but the tokenizer has not been reached. The word "broken" is 6 bytes, too
    // short for the 8-byte length at the start of a safetensors file, and input that ends early is
    // reported one column past its end.
    const std::vector<Case> cases = {
        {"no config", "", index, embedding, other, false, "Не найден config.json в {m}", false, false},
        {"broken config", "{", index, embedding, other, false,
         "config.json: битый JSON: parse error at line 1, column 2: syntax error while parsing object key - "
         "unexpected end of input; expected string literal", false, false},
        {"no layer count, no weights", R"({"architectures":["Qwen3ForCausalLM"]})", R"({"weight_map":)", {}, {},
         false, "В config.json нет числа слоёв", false, false},
        {"broken index", config, R"({"weight_map":)", embedding, other, false,
         "битый index.json: parse error at line 1, column 15: syntax error while parsing value - unexpected end "
         "of input; expected '[', '{', or a literal", false, false},
        {"shard missing before the embedding", config, R"({"weight_map":{"a":"gone.safetensors"}})", embedding,
         other, false, "No such file or directory (os error 2)", false, false},
        {"first shard broken", config, index, {}, embedding, true,
         "safetensors: повреждённый файл {m}/model-1.safetensors: файл короче 8 байт", false, false},
        {"second shard broken, the first has the embedding", config, index, embedding, {}, false,
         "safetensors: повреждённый файл {m}/model-2.safetensors: файл короче 8 байт", true, true},
        {"second shard broken, tokenizer present", config, index, embedding, {}, true,
         "safetensors: повреждённый файл {m}/model-2.safetensors: файл короче 8 байт", true, true},
        {"second shard missing, the first has the embedding", config,
         R"({"weight_map":{"a":"model-1.safetensors","b":"zz-gone.safetensors"}})", embedding, other, true,
         "No such file or directory (os error 2)", true, true},
        {"no hidden size", R"({"architectures":["Qwen3ForCausalLM"],"num_hidden_layers":1})", index, embedding,
         other, false, "В config.json нет hidden_size", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string m = dir / "m";
        ktest::make_dirs(m);
        if (!c.config.empty()) ktest::write_file(m + "/config.json", c.config);
        if (!c.index.empty()) ktest::write_file(m + "/model.safetensors.index.json", c.index);
        // Pointers avoid copying the tensor lists. Both files are written in every case, even
        // where the index names another one, so a wrong choice of shard would give a different
        // message.
        for (auto [name, tensors] : {std::pair{"model-1.safetensors", &c.first}, {"model-2.safetensors", &c.second}}) {
            if (tensors->empty()) ktest::write_file(m + "/" + name, "broken");
            else ktest::write_safetensors(m + "/" + name, *tensors);
        }
        if (c.tokenizer) {
            // One token with id 0, so three padding tokens are needed to reach the embedding's 4
            // rows.
            ktest::write_file(m + "/tokenizer.json", R"({"model":{"vocab":{"a":0}}})");
        }
        // Puts the real folder into the expected text, since it is known only once the TempDir
        // exists. The loop ends when no {m} is left, which relies on the path not containing {m}
        // itself.
        auto expand = [&](std::string s) {
            for (size_t at; (at = s.find("{m}")) != std::string::npos;) s.replace(at, 3, m);
            return s;
        };
        auto r = ktest::run_kelvamoor({"-v", m, dir / "new/dir/x.gguf", "q8_0"});
        EXPECT_EQ(r.exit_code, 1);
        // Nothing on standard output means that the heading of the conversion was not reached, in
        // spite of -v and a valid type.
        EXPECT_EQ(r.out, "");
        std::string err;
        // The tokenizer's messages come before the error, in one of two forms: the padding and the
        // summary when the file exists, or the notice that it was not found.
        if (c.tokenizer_printed) {
            err = c.tokenizer ? "[kelvamoor] Паддинг словаря: 1 -> 4 (+3 служебных [PAD] токенов)\n"
                                "[kelvamoor] Словарь: 1 реальных токенов, 4 всего (с паддингом), 0 merges, "
                                "bos=None eos=None unk=None pad=None\n"
                              : expand("[kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.\n");
        }
        // Equality, not a search: an extra warning or a changed order on standard error fails the
        // case.
        EXPECT_EQ(r.err, err + "[kelvamoor] Ошибка: " + expand(c.error) + "\n");
        EXPECT_EQ(ktest::path_exists(dir / "new/dir"), c.folder_made);
        EXPECT_FALSE(ktest::path_exists(dir / "new/dir/x.gguf"));
    }

    // The family warnings come first, whatever fails after them.
    TempDir dir;
    // The config goes straight into the temporary folder, which serves as a model without any
    // weights.
    ktest::write_file(dir / "config.json", unknown_arch);
    auto r = ktest::run_kelvamoor({dir.path(), dir / "out/x.gguf"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[kelvamoor] НЕИЗВЕСТНАЯ архитектура: MysteryForCausalLM\n"
                     "[kelvamoor] Пробую как LLAMA (может не работать)\n"
                     "[kelvamoor] Ошибка: Не найдено ни одного .safetensors файла в " + dir.path() + "\n");
    // A model without shards is refused before the output's folder is made.
    EXPECT_FALSE(ktest::path_exists(dir / "out"));
}

TEST(Fixture, EachStreamFailureIsReportedAtItsStage) {
    // Failures once the tensors are under way: what the user sees before
    // them, on both streams, and that nothing is left in the output's folder.
    const std::string config = e2e::qwen3_config();
    const std::string index = R"({"weight_map":{"a":"model-1.safetensors","b":"model-2.safetensors"}})";
    const StTensor embedding = {"model.embed_tokens.weight", "F32", {4, 32}, e2e::f32s(128)};
    const StTensor norm = {"model.norm.weight", "F32", {32}, e2e::f32s(32)};
    // The name has no known translation and the type is unknown. With -v the expected text holds
    // no line for this tensor, so the type is refused before anything is printed about it.
    const StTensor odd = {"model.layers.0.mlp.odd", "U16", {2}, {1, 2, 3, 4}};
    const std::string no_tokenizer = "[kelvamoor] Не найден tokenizer.json в {m} — словарь не записан.\n";
    // One run that gets as far as the tensors. Both streams are given in full, as an error must
    // not swallow what was already printed or add to it.
    struct Case {
        const char* what;
        std::vector<StTensor> first, second;  // model-1 and model-2.safetensors
        bool verbose;
        bool output_taken;  // a folder stands at the output path
        std::string out;    // standard output; {m} is the model folder
        std::string err;    // standard error
    };
    // With fewer than twenty tensors the counter appears only at the last one, so a run that stops
    // earlier prints the heading alone. In verbose mode the lines of the finished tensors stand
    // before the error. With the unknown type first there are none, although a good tensor
    // follows. The last case converts both tensors and fails only when the file is put in place.
    const std::vector<Case> cases = {
        {"unknown element type in the second shard", {embedding}, {norm, odd}, false, false,
         "[kelvamoor] Конвертация 3 тензоров → q8_0...\n",
         no_tokenizer + "[kelvamoor] Ошибка: safetensors: неизвестный dtype U16\n"},
        {"unknown element type, verbose", {embedding}, {norm, odd}, true, false,
         "[kelvamoor] Конвертация 3 тензоров → q8_0...\n",
         no_tokenizer +
             "model.embed_tokens.weight → token_embd.weight  [4, 32] → Q8_0\n"
             "model.norm.weight → output_norm.weight  [32] → F32\n"
             "[kelvamoor] Ошибка: safetensors: неизвестный dtype U16\n"},
        {"unknown element type first", {odd, embedding}, {norm}, true, false,
         "[kelvamoor] Конвертация 3 тензоров → q8_0...\n",
         no_tokenizer + "[kelvamoor] Ошибка: safetensors: неизвестный dtype U16\n"},
        {"the output cannot be put in place", {embedding}, {norm}, false, true,
         "[kelvamoor] Конвертация 2 тензоров → q8_0...\n\r[kelvamoor] 2/2\n[kelvamoor] Записано: 2 тензоров\n",
         no_tokenizer + "[kelvamoor] Ошибка: Is a directory (os error 21)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string m = dir / "m";
        ktest::make_dirs(m);
        ktest::write_file(m + "/config.json", config);
        ktest::write_file(m + "/model.safetensors.index.json", index);
        ktest::write_safetensors(m + "/model-1.safetensors", c.first);
        ktest::write_safetensors(m + "/model-2.safetensors", c.second);
        const std::string out = dir / "new/dir/x.gguf";
        // Creates the parents as well. In the other cases the converter makes the folder itself.
        if (c.output_taken) ktest::make_dirs(out);
        auto expand = [&](std::string s) {
            for (size_t at; (at = s.find("{m}")) != std::string::npos;) s.replace(at, 3, m);
            return s;
        };
        std::vector<std::string> args = {m, out, "q8_0"};
        if (c.verbose) args.insert(args.begin(), "-v");
        // The temporary folder is moved to the one that is counted below, so a staging file
        // forgotten there is found too.
        auto r = ktest::run_kelvamoor(args, {"TMPDIR=" + dir.path()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, expand(c.out));
        EXPECT_EQ(r.err, expand(c.err));
        // Only what was there: no file, no staging file, in the output's
        // folder or the temporary one.
        EXPECT_EQ(entries_in(dir / "new/dir"), c.output_taken ? 1u : 0u);
        EXPECT_EQ(entries_in(dir.path()), 2u);  // m and new
    }
}

namespace {

// Bytes that could steer a terminal: C0 controls but those allowed, DEL,
// and the C1 controls (C2 80 to C2 9F in UTF-8).
bool has_raw_controls(std::string_view text, std::string_view allowed) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // DEL is 7F, above the C0 range, so it needs its own test. A control named in the allowed
        // text, such as the newline that ends a message, does not count.
        if ((c < 0x20 || c == 0x7F) && allowed.find(static_cast<char>(c)) == std::string_view::npos) return true;
        // A byte from 80 to 9F alone proves nothing, as it occurs inside ordinary letters: the
        // Cyrillic capital El is D0 9B. Only after C2 is it a C1 control. C2 A0, the no-break
        // space, is outside the range, and the length test keeps a final C2 from reading past the
        // end.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Names and other texts from the model's files reach the messages with
// their control characters escaped; the file keeps them as they are.
TEST(Fixture, TextsFromTheModelArePrintedEscaped) {
    // A name with an escape sequence, a bell, a C1 control (CSI) and DEL.
    const std::string evil = "x.\x1b[2J\a\xc2\x9b\x7f.weight";
    // The same name written with JSON escapes, for the case that supplies the shard's header as
    // raw text.
    const std::string evil_json = R"(x.\u001b[2J\u0007\u009b\u007f.weight)";
    // What the user must see instead: each control as its code point in hex, the printable
    // characters between them unchanged.
    const std::string shown = R"(x.\u{1b}[2J\u{7}\u{9b}\u{7f}.weight)";
    using Files = std::function<void(const std::string& m)>;
    auto one_shard = [](std::vector<StTensor> t) {
        // The tensors are captured by value because the returned function runs later, after the
        // parameter is gone.
        return Files([t](const std::string& m) { ktest::write_safetensors(m + "/model.safetensors", t); });
    };
    // A model with hostile text in one place. Weights are given as a function, since the folder to
    // write them to exists only once the case runs.
    struct Case {
        const char* what;
        std::string config;
        Files weights;
        std::vector<std::string> args;   // after the model folder and the output
        int exit_code;
        std::vector<std::string> lines;  // in standard error, in this order; {m} is the model folder
    };
    // Each case brings control characters in by another way: architecture and tensor name, element
    // type, tensor name in a broken header, file name, and raw bytes in the config. In the broken
    // header, 16 bytes are declared and 4 are stored. The newline in the file name must be escaped
    // as well, or it would split the message in two. The bad config byte is at column 7, and the
    // text last read ends with it.
    const std::vector<Case> cases = {
        {"unknown family and names without translation, verbose",
         R"({"architectures":["Evil\u001b]0;title\u0007ForCausalLM"],"num_hidden_layers":1,)"
         R"("hidden_size":64,"num_attention_heads":4})",
         one_shard({{evil, "F32", {4}, e2e::f32s(4)}}),
         {"f32", "-v"},
         0,
         {R"([kelvamoor] НЕИЗВЕСТНАЯ архитектура: Evil\u{1b}]0;title\u{7}ForCausalLM)",
          "[kelvamoor] Нет маппинга, оставляю: " + shown + " → " + shown,
          shown + " → " + shown + "  [4] → F32"}},
        {"unknown element type", e2e::qwen3_config(), one_shard({{"t", "F8\\u001b[31m", {4}, e2e::f32s(4)}}),
         {},
         1,
         {R"([kelvamoor] Ошибка: safetensors: неизвестный dtype F8\u{1b}[31m)"}},
        {"tensor description broken", e2e::qwen3_config(),
         [&](const std::string& m) {
             ktest::write_safetensors_raw(
                 m + "/model.safetensors",
                 "{\"" + evil_json + R"(":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", {0, 0, 0, 0});
         },
         {},
         1,
         {"[kelvamoor] Ошибка: safetensors: повреждённый файл {m}/model.safetensors: данные тензора " + shown +
          " выходят за конец файла"}},
        {"weight file name", e2e::qwen3_config(),
         [](const std::string& m) { ktest::write_file(m + "/w\x1b[8m\n.safetensors", "broken"); },
         {},
         1,
         {R"([kelvamoor] Ошибка: safetensors: повреждённый файл {m}/w\u{1b}[8m\n.safetensors: файл короче 8 байт)"}},
        {"broken config.json", "{\"a\": \x7f\xc2\x9b}", [](const std::string&) {}, {}, 1,
         {R"([kelvamoor] Ошибка: config.json: битый JSON: parse error at line 1, column 7: syntax error while )"
          R"(parsing value - invalid literal; last read: '"a": \u{7f}')"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string m = dir / "m";
        ktest::make_dirs(m);
        ktest::write_file(m + "/config.json", c.config);
        c.weights(m);
        std::vector<std::string> args = {m, dir / "out.gguf"};
        // The case's arguments come last, which also tests that -v is accepted after the paths.
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = ktest::run_kelvamoor(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // Standard error may hold newlines only; standard output may also hold the carriage
        // returns of the progress counter. These checks cover the full streams, not just the
        // expected lines.
        EXPECT_FALSE(has_raw_controls(r.err, "\n")) << r.err;
        EXPECT_FALSE(has_raw_controls(r.out, "\r\n")) << r.out;
        size_t at = 0;
        for (std::string line : c.lines) {
            for (size_t p; (p = line.find("{m}")) != std::string::npos;) line.replace(p, 3, m);
            // Each search starts where the last match ended, so the lines must appear in the given
            // order while others may stand between them. The added newline makes sure that nothing
            // follows the expected text on its line.
            const size_t found = r.err.find(line + "\n", at);
            EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << r.err;
            if (found != std::string::npos) at = found + line.size();
        }
        if (c.exit_code == 0) {
            // The file keeps the name's bytes.
            auto g = ktest::read_gguf(dir / "out.gguf");
            ASSERT_EQ(g.tensors.size(), 1u);
            // Escaping belongs to the messages alone. Written into the file, it would change the
            // tensor's name for its readers.
            EXPECT_EQ(g.tensors[0].name, evil);
        }
    }
}

// On a terminal a failure ends the progress line before its message; on a
// pipe the bytes stay those of every other run (see FailuresLeaveNothingBehind).
TEST(Fixture, FailedRunOnATerminalEndsTheProgressLine) {
    // The model is the same as in the run on a pipe, 24 good tensors and one of unknown type, so
    // the two outputs can be compared directly.
    TempDir dir;
    auto tensors = many_tensors(24);
    tensors.push_back({"bad", "U16", {2}, {1, 2, 3, 4}});
    const std::string m = simple_model(dir, tensors);
    const std::string no_tokenizer = "[kelvamoor] Не найден tokenizer.json в " + m + " — словарь не записан.\n";
    auto r = ktest::run_kelvamoor_on_terminal({m, dir / "x.gguf"});
    EXPECT_EQ(r.exit_code, 1);
    // On the terminal both streams arrive in r.out, so this also fixes their order: the tokenizer
    // notice, the progress, then the error. The newline after 20/25 keeps the error from being
    // appended to the counter.
    EXPECT_EQ(r.out, no_tokenizer +
                         "[kelvamoor] Конвертация 25 тензоров → f16...\n\r[kelvamoor] 20/25\n"
                         "[kelvamoor] Ошибка: safetensors: неизвестный dtype U16\n");

    // A run that succeeds looks as it always has.
    const std::string ok = simple_model(dir, many_tensors(45));
    r = ktest::run_kelvamoor_on_terminal({ok, dir / "y.gguf"});
    EXPECT_EQ(r.exit_code, 0);
    // The last counter is followed by exactly one newline: the one added on failure must not
    // appear when the run has already ended the line.
    EXPECT_EQ(r.out.substr(0, r.out.find("[kelvamoor] Готово")),
              "[kelvamoor] Не найден tokenizer.json в " + ok + " — словарь не записан.\n"
              "[kelvamoor] Конвертация 45 тензоров → f16...\n\r[kelvamoor] 20/45\r[kelvamoor] 40/45"
              "\r[kelvamoor] 45/45\n[kelvamoor] Записано: 45 тензоров\n");
}
