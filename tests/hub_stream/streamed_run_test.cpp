// Whole runs of the program with --hf and KELVAMOOR_HF_STREAM=1 against a
// Hub on 127.0.0.1, each compared with the conversion of a local copy of
// the same repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "hf_downloader/byte_ranges.h"
#include "hub_stream/hub_fixture.h"
#include "support/family_checkpoints.h"
#include "support/float8_checkpoints.h"
#include "support/test_util.h"

using hubtest::Hub;
using hubtest::kFiles;
using hubtest::Layout;
using ktest::HttpReply;
using ktest::HttpRequest;
using ktest::tree;
using kelvamoor::ByteRange;
using kelvamoor::RangeSet;

namespace {

constexpr const char* kShard1 = "model-00001-of-00002.safetensors";
constexpr const char* kShard2 = "model-00002-of-00002.safetensors";

// Small settings so that a model of a few hundred KiB streams through a
// moving window over several connections, and retries wait milliseconds.
std::vector<std::string> stream_env(const Hub& hub) {
    return {"HF_ENDPOINT=" + hub.url(),     "KELVAMOOR_HF_STREAM=1",        "KELVAMOOR_HF_STREAM_WINDOW=524288",
            "KELVAMOOR_HF_CONNECTIONS=3",   "KELVAMOOR_HF_PARALLEL_MIN=0",  "KELVAMOOR_HF_BACKOFF_MS=5",
            "KELVAMOOR_HF_STALL_S=2",       "HF_TOKEN",                     "HF_HUB_OFFLINE",
            "SSL_CERT_FILE",                "CURL_CA_BUNDLE"};
}

// A repository on the Hub and the same files in a local folder of the
// name the cache gives it (the model's name in the file comes from it).
struct Repo {
    explicit Repo(Layout layout, const std::string& arch = "Qwen3ForCausalLM")
        : names(hubtest::write_model(local(), layout, arch)), hub(local(), names) {}
    explicit Repo(const ktest::Checkpoint& checkpoint)
        : names(ktest::write_checkpoint(local(), checkpoint)), hub(local(), names) {}

    ktest::TempDir tmp;
    std::vector<std::string> names;
    Hub hub;
    std::string cache() const { return tmp / "cache"; }
    std::string cached(const std::string& name) const { return tmp / "cache/org--model/" + name; }
    std::string local() const { return tmp / "local/org--model"; }

    std::string convert_local(const std::string& type, const std::vector<std::string>& env = {}) {
        auto r = ktest::run_kelvamoor({local(), tmp / ("local-" + type + ".gguf"), type}, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return ktest::read_file(tmp / ("local-" + type + ".gguf"));
    }
    ktest::RunResult stream(const std::string& out, const std::string& type,
                            const std::vector<std::string>& extra_env = {}) {
        ktest::make_dirs(tmpdir());
        auto env = stream_env(hub);
        env.push_back("TMPDIR=" + tmpdir());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return ktest::run_kelvamoor({"--hf", hubtest::kRepo, out, type, "--cache-dir", cache()}, env, tmp.path());
    }
    std::string tmpdir() const { return tmp / "tmpdir"; }
    // The repository's small files, sorted: all the cache should hold.
    std::vector<std::string> small_files() const {
        std::vector<std::string> small;
        for (const auto& n : names) {
            if (!n.ends_with(".safetensors")) small.push_back(n);
        }
        std::sort(small.begin(), small.end());
        return small;
    }
};

}  // namespace

TEST(StreamedRun, WritesTheBytesOfALocalConversionAndStoresNoWeights) {
    const struct {
        Layout layout;
        std::vector<std::string> types;
    } cases[] = {
        {Layout::Indexed, {"f16", "q8_0", "q4_0"}},
        {Layout::Scanned, {"q4_1"}},
        {Layout::Single, {"bf16"}},
    };
    for (const auto& c : cases) {
        Repo repo(c.layout);
        for (const auto& type : c.types) {
            SCOPED_TRACE(repo.names.back() + " " + type);
            const std::string want = repo.convert_local(type);
            auto r = repo.stream(repo.tmp / "out.gguf", type);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_TRUE(ktest::read_file(repo.tmp / "out.gguf") == want);
            // The small files are in the cache, the weights nowhere.
            EXPECT_EQ(tree(repo.cache() + "/org--model"), repo.small_files());
            EXPECT_EQ(tree(repo.tmpdir()), std::vector<std::string>{});
        }
    }

    // The messages: the download lines for the small files, one line per
    // weight file, then the conversion's own.
    Repo repo(Layout::Indexed);
    auto r = repo.stream("out.gguf", "q8_0");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string streamed = "[kelvamoor] Читаю по сети при конвертации, без записи на диск: ";
    EXPECT_TRUE(r.out.starts_with("[kelvamoor] Скачивание org/model с Hugging Face...\n"
                                  "[kelvamoor] Скачивание config.json...\n"
                                  "\r[kelvamoor]   config.json: 100% (0MB/0MB)\n"
                                  "[kelvamoor] Скачивание model.safetensors.index.json...\n"
                                  "\r[kelvamoor]   model.safetensors.index.json: 100% (0MB/0MB)\n" +
                                  streamed + kShard1 + "\n" + streamed + kShard2 +
                                  "\n"
                                  "[kelvamoor] Конвертация 11 тензоров → q8_0...\n"
                                  "\r[kelvamoor] 11/11\n"
                                  "[kelvamoor] Записано: 11 тензоров\n"
                                  "[kelvamoor] Готово: out.gguf\n"))
        << r.out;
    EXPECT_EQ(r.err.find("Предупреждение"), std::string::npos) << r.err;
    // Each weight file was looked up on the Hub once; from the storage
    // host came its header with the first data in one reply, then the
    // rest, every byte asked once.
    std::vector<std::string> ranges;
    for (const auto& q : repo.hub.server().requests()) {
        EXPECT_NE(q.target, kFiles + kShard2 + "?") << "no query is added";
        if (q.target == Hub::blob_path(kShard2)) ranges.push_back(q.header("Range").value_or("none"));
    }
    const std::string shard = ktest::read_file(repo.local() + "/" + kShard2);
    uint64_t header = 0;
    std::memcpy(&header, shard.data(), 8);
    header += 8;
    ASSERT_GE(ranges.size(), 1u);
    RangeSet asked;
    uint64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        unsigned long long a = 0, b = 0;
        ASSERT_EQ(std::sscanf(ranges[i].c_str(), "bytes=%llu-%llu", &a, &b), 2) << ranges[i];
        if (i == 0) {
            EXPECT_EQ(a, 0u);
            EXPECT_GE(b + 1, header);  // the header whole
        }
        asked.add({a, b + 1});
        total += b + 1 - a;
    }
    EXPECT_EQ(asked.ranges(), (std::vector<ByteRange>{{0, shard.size()}}));
    EXPECT_EQ(total, shard.size());
    size_t lookups = 0;
    for (const auto& t : repo.hub.server().targets()) lookups += t == kFiles + kShard2;
    EXPECT_EQ(lookups, 1u);
}

// A llama repository streamed with its query and key rows reordered: the
// reads of a reordered tensor jump between the halves of its heads, through
// a window far wider than a head and through the narrowest one.
TEST(StreamedRun, LlamaRowsReorderedAsInALocalConversion) {
    Repo repo(Layout::Indexed, "LlamaForCausalLM");
    const std::vector<std::string> on = {"KELVAMOOR_LLAMA_ROPE=1"};
    const std::string want = repo.convert_local("q8_0", on);
    EXPECT_FALSE(want == repo.convert_local("q8_0"));
    for (const char* window : {"KELVAMOOR_HF_STREAM_WINDOW=524288", "KELVAMOOR_HF_STREAM_WINDOW=4096"}) {
        SCOPED_TRACE(window);
        auto r = repo.stream(repo.tmp / "out.gguf", "q8_0", {on[0], window});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(ktest::read_file(repo.tmp / "out.gguf") == want);
        EXPECT_EQ(tree(repo.tmpdir()), std::vector<std::string>{});
    }
}

// With KELVAMOOR_KQUANTS the k-quant names write the same super-block file
// from --hf, downloaded or streamed, as from the local folder; without it,
// the f16 file either way.
TEST(StreamedRun, KQuantsGiveTheBytesOfALocalConversion) {
    Repo repo(Layout::Indexed);
    const std::string f16 = repo.convert_local("f16");
    for (const char* type : {"q4_k_m", "q6_k", "q3_k_m"}) {
        SCOPED_TRACE(type);
        auto local = ktest::run_kelvamoor({repo.local(), repo.tmp / "local.gguf", type}, {"KELVAMOOR_KQUANTS=1"});
        ASSERT_EQ(local.exit_code, 0) << local.err;
        const std::string want = ktest::read_file(repo.tmp / "local.gguf");
        EXPECT_NE(want, f16);

        auto streamed = repo.stream(repo.tmp / "streamed.gguf", type, {"KELVAMOOR_KQUANTS=1"});
        ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
        EXPECT_TRUE(ktest::read_file(repo.tmp / "streamed.gguf") == want);
        auto off = repo.stream(repo.tmp / "off.gguf", type, {"KELVAMOOR_KQUANTS"});
        ASSERT_EQ(off.exit_code, 0) << off.err;
        EXPECT_TRUE(ktest::read_file(repo.tmp / "off.gguf") == f16);
    }
    // Downloaded first: the weights in the cache, then the same file.
    auto env = stream_env(repo.hub);
    env[1] = "KELVAMOOR_HF_STREAM";
    env.push_back("KELVAMOOR_KQUANTS=yes");
    auto r = ktest::run_kelvamoor({"--hf", hubtest::kRepo, repo.tmp / "downloaded.gguf", "q4_k_m", "--cache-dir",
                                   repo.cache()},
                                  env, repo.tmp.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ktest::path_exists(repo.cached(kShard1)));
    auto local = ktest::run_kelvamoor({repo.local(), repo.tmp / "local.gguf", "q4_k_m"}, {"KELVAMOOR_KQUANTS=1"});
    ASSERT_EQ(local.exit_code, 0) << local.err;
    EXPECT_TRUE(ktest::read_file(repo.tmp / "downloaded.gguf") == ktest::read_file(repo.tmp / "local.gguf"));
}

// Under the engine profile, a plan that renames, leaves out, transforms,
// pairs rows, computes a tensor and stacks experts gives the same file from
// --hf, downloaded or streamed, as from the local folder: Gemma 3 with its
// image side in two weight files, Llama 3 with its frequency divisors,
// Qwen2-MoE with a layer's experts split between two weight files, and
// weights in 8-bit floats whose scales lie in the other weight file.
TEST(StreamedRun, EngineProfileGivesTheBytesOfALocalConversion) {
    const std::vector<std::string> engine = {"KELVAMOOR_PROFILE=engine"};
    const std::pair<const char*, ktest::Checkpoint> checkpoints[] = {
        {"gemma3-vision", ktest::family_checkpoint("gemma3-vision")},
        {"llama", ktest::family_checkpoint("llama")},
        {"qwen2moe", ktest::family_checkpoint("qwen2moe")},
        {"8-bit floats", ktest::float8_checkpoint("blocks")},
    };
    for (const auto& [name, checkpoint] : checkpoints) {
        SCOPED_TRACE(name);
        Repo repo(checkpoint);
        const std::string want = repo.convert_local("q4_k_m", engine);
        auto streamed = repo.stream(repo.tmp / "streamed.gguf", "q4_k_m", engine);
        ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
        EXPECT_TRUE(ktest::read_file(repo.tmp / "streamed.gguf") == want);
        EXPECT_EQ(tree(repo.tmpdir()), std::vector<std::string>{});
        auto env = stream_env(repo.hub);
        env[1] = "KELVAMOOR_HF_STREAM";
        env.push_back(engine[0]);
        auto downloaded = ktest::run_kelvamoor(
            {"--hf", hubtest::kRepo, repo.tmp / "downloaded.gguf", "q4_k_m", "--cache-dir", repo.cache()}, env,
            repo.tmp.path());
        ASSERT_EQ(downloaded.exit_code, 0) << downloaded.err;
        EXPECT_TRUE(ktest::read_file(repo.tmp / "downloaded.gguf") == want);
    }
}

TEST(StreamedRun, NoWeightByteReachesTheDiskWhileItRuns) {
    Repo repo(Layout::Indexed);
    // The storage paces every connection, so the run lasts a while.
    repo.hub.set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        for (const std::string name : {kShard1, kShard2}) {
            if (r.target == Hub::blob_path(name)) return HttpReply{.body = repo.hub.bytes(name), .rate = 1 << 20};
        }
        return std::nullopt;
    });
    std::atomic<bool> done{false};
    ktest::RunResult r;
    std::thread run([&] {
        r = repo.stream(repo.tmp / "out.gguf", "q4_0");
        done = true;
    });
    const std::string cache_repo = repo.cache() + "/org--model";
    const auto small = repo.small_files();
    // A small file, or one of the files its download gathers in.
    auto is_small = [&](std::string f) {
        if (f.starts_with(".")) f.erase(0, 1);
        return std::any_of(small.begin(), small.end(), [&](const std::string& n) { return f.starts_with(n); });
    };
    int looks = 0;
    std::vector<std::string> stored;  // anything else, wherever it appeared
    while (!done) {
        for (const auto& f : tree(cache_repo)) {
            if (!is_small(f)) stored.push_back(f);
        }
        for (const auto& f : tree(repo.tmpdir())) stored.push_back(f);
        ++looks;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(stored, std::vector<std::string>{});
    EXPECT_GE(looks, 20);  // the run was watched all along, not only at its end
    EXPECT_EQ(tree(cache_repo), small);
    EXPECT_TRUE(ktest::read_file(repo.tmp / "out.gguf") == repo.convert_local("q4_0"));
}

TEST(StreamedRun, ADroppedConnectionGoesOnFromWhereItBroke) {
    Repo repo(Layout::Indexed);
    const std::string path = Hub::blob_path(kShard2);
    std::atomic<bool> dropped{false};
    std::string cut_range;  // the range of the reply that broke
    repo.hub.set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        const auto range = r.header("Range");
        if (r.target != path || !range || range->starts_with("bytes=0-") || range->starts_with("bytes=8-")) {
            return std::nullopt;
        }
        if (dropped.exchange(true)) return std::nullopt;
        cut_range = *range;
        return HttpReply{.body = repo.hub.bytes(kShard2), .drop_after = 20000};
    });
    auto r = repo.stream(repo.tmp / "out.gguf", "q8_0");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ktest::read_file(repo.tmp / "out.gguf") == repo.convert_local("q8_0"));
    EXPECT_NE(r.err.find("[kelvamoor] Предупреждение: " + std::string(kShard2) + ": "), std::string::npos) << r.err;
    // Asked again: only what had not come.
    ASSERT_TRUE(dropped);
    unsigned long long first = 0, last = 0;
    ASSERT_EQ(std::sscanf(cut_range.c_str(), "bytes=%llu-%llu", &first, &last), 2) << cut_range;
    const std::string rest = "bytes=" + std::to_string(first + 20000) + "-" + std::to_string(last);
    size_t asked_again = 0, whole_again = 0;
    for (const auto& q : repo.hub.server().requests()) {
        if (q.target != path) continue;
        asked_again += q.header("Range") == rest;
        whole_again += q.header("Range") == cut_range;
    }
    EXPECT_EQ(asked_again, 1u);
    EXPECT_EQ(whole_again, 1u);  // the request that broke, and never again
}

TEST(StreamedRun, AFirstReplyLongerThanItsRangeIsAskedAgain) {
    // The reply that brings a weight file's header announces more bytes
    // than its range holds, once.
    Repo repo(Layout::Indexed);
    std::atomic<bool> lied{false};
    repo.hub.set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.target != Hub::blob_path(kShard2) || !r.header("Range").value_or("").starts_with("bytes=0-")) {
            return std::nullopt;
        }
        if (lied.exchange(true)) return std::nullopt;
        const std::string& data = repo.hub.bytes(kShard2);
        return HttpReply{.body = data, .ranged_length = data.size() + 777};
    });
    auto r = repo.stream(repo.tmp / "out.gguf", "q8_0");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(lied);
    EXPECT_TRUE(ktest::read_file(repo.tmp / "out.gguf") == repo.convert_local("q8_0"));
    EXPECT_NE(r.err.find("[kelvamoor] Предупреждение: " + std::string(kShard2) + ": "), std::string::npos) << r.err;
}

TEST(StreamedRun, ALinkRefusedAtTheFirstRequestIsRenewed) {
    // Every weight file's first request asks its storage at once: a link
    // refused there is asked from the Hub anew.
    Repo repo(Layout::Indexed);
    std::atomic<bool> refused{false};
    repo.hub.set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.target != Hub::blob_path(kShard1) || refused.exchange(true)) return std::nullopt;
        return HttpReply{.status = 403, .body = "Request has expired"};
    });
    auto r = repo.stream(repo.tmp / "out.gguf", "q8_0");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ktest::read_file(repo.tmp / "out.gguf") == repo.convert_local("q8_0"));
    size_t lookups = 0;
    for (const auto& t : repo.hub.server().targets()) lookups += t == kFiles + kShard1;
    EXPECT_EQ(lookups, 2u);
}

TEST(StreamedRun, AnExpiredLinkRenewedWithAnotherBlobETagServesTheRestOfTheFile) {
    // The storage link expires once the header has come; the Hub's new
    // link answers with an ETag of its own for the same bytes.
    Repo repo(Layout::Indexed);
    std::atomic<bool> expired{false};
    repo.hub.set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        const std::string& data = repo.hub.bytes(kShard2);
        if (r.target == kFiles + kShard2) {
            return HttpReply{.status = 302,
                             .headers = {{"Location", Hub::blob_path(kShard2) + (expired ? "?sig=2" : "?sig=1")},
                                         {"X-Linked-Etag", "\"" + ktest::sha256_hex(data) + "\""},
                                         {"X-Linked-Size", std::to_string(data.size())}}};
        }
        if (r.target == Hub::blob_path(kShard2) + "?sig=2") {
            return HttpReply{.headers = {{"ETag", "\"blob-2\""}}, .body = data};
        }
        if (r.target != Hub::blob_path(kShard2) + "?sig=1") return std::nullopt;
        const auto range = r.header("Range").value_or("");
        if (expired || !(range.starts_with("bytes=0-") || range.starts_with("bytes=8-"))) {
            expired = true;
            return HttpReply{.status = 403, .body = "Request has expired"};
        }
        return HttpReply{.headers = {{"ETag", "\"blob-1\""}}, .body = data};
    });
    // One connection and small pieces: several requests follow the renewal.
    auto r = repo.stream(repo.tmp / "out.gguf", "q8_0",
                         {"KELVAMOOR_HF_CONNECTIONS=1", "KELVAMOOR_HF_STREAM_WINDOW=32768"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ktest::read_file(repo.tmp / "out.gguf") == repo.convert_local("q8_0"));
    size_t renewed = 0;
    for (const auto& t : repo.hub.server().targets()) renewed += t == Hub::blob_path(kShard2) + "?sig=2";
    EXPECT_GE(renewed, 3u);
}

TEST(StreamedRun, WeightsThatDifferFromTheAnnouncedHashFailAndLeaveTheOutputAlone) {
    Repo repo(Layout::Indexed);
    std::string bad = repo.hub.bytes(kShard2);
    bad[bad.size() - 1000] ^= 0x10;
    repo.hub.serve_instead(kShard2, bad);
    ktest::write_file(repo.tmp / "out.gguf", "the previous file");
    auto r = repo.stream(repo.tmp / "out.gguf", "q4_0");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.ends_with("[kelvamoor] Ошибка: Файл " + std::string(kShard2) + " пришёл с ошибкой: SHA-256 " +
                                ktest::sha256_hex(bad) + ", а Hugging Face сообщил " +
                                ktest::sha256_hex(repo.hub.bytes(kShard2)) + "\n"))
        << r.err;
    EXPECT_EQ(ktest::read_file(repo.tmp / "out.gguf"), "the previous file");
    for (const auto& f : tree(repo.tmp.path())) EXPECT_FALSE(f.starts_with(".out.gguf")) << f;
    EXPECT_EQ(tree(repo.tmpdir()), std::vector<std::string>{});
}

TEST(StreamedRun, WeightsInTheCacheAreReadFromThereAndOfflineNeedsThemAll) {
    Repo repo(Layout::Indexed);
    ktest::make_dirs(repo.cached(""));
    for (const std::string name : {"config.json", "model.safetensors.index.json", kShard1}) {
        ktest::write_file(repo.cached(name), ktest::read_file(repo.local() + "/" + name));
    }
    auto r = repo.stream(repo.tmp / "out.gguf", "q8_0");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[kelvamoor] Уже скачано: " + std::string(kShard1) + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(repo.hub.requests_for(kShard1), 0u);
    EXPECT_GT(repo.hub.requests_for(kShard2), 0u);
    EXPECT_TRUE(ktest::read_file(repo.tmp / "out.gguf") == repo.convert_local("q8_0"));

    // Offline, the cache alone: a weight file it lacks is named.
    const size_t asked = repo.hub.server().requests().size();
    auto offline = repo.stream(repo.tmp / "offline.gguf", "q8_0", {"HF_HUB_OFFLINE=1"});
    EXPECT_EQ(offline.exit_code, 1);
    EXPECT_TRUE(offline.err.ends_with("[kelvamoor] Ошибка: HF_HUB_OFFLINE: в кэше нет файла " + std::string(kShard2) +
                                      ": " + repo.cached(kShard2) + "\n"))
        << offline.err;
    EXPECT_EQ(repo.hub.server().requests().size(), asked);
    EXPECT_FALSE(ktest::path_exists(repo.tmp / "offline.gguf"));
}

TEST(StreamedRun, AServerThatSendsOnlyWholeFilesIsNamed) {
    Repo repo(Layout::Single);
    repo.hub.server().set_ranges(false);
    auto r = repo.stream(repo.tmp / "out.gguf", "f16");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.ends_with("[kelvamoor] Ошибка: Файл model.safetensors нельзя читать по частям: сервер не "
                                "отвечает на запросы диапазонов; без KELVAMOOR_HF_STREAM он будет скачан целиком\n"))
        << r.err;
    EXPECT_FALSE(ktest::path_exists(repo.tmp / "out.gguf"));
}

TEST(StreamedRun, AHeaderComesWithItsFirstRequestAndTheNextFileStartsWhileTheLastOneDrains) {
    // Over a far link every request costs a round trip: a weight file's
    // header comes with the first request for it, and the connections
    // that are done with one file go on with the next instead of waiting
    // for the last bytes of the first to arrive.
    Repo repo(Layout::Indexed);
    repo.hub.set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        for (const std::string name : {kShard1, kShard2}) {
            if (r.target == Hub::blob_path(name)) {
                return HttpReply{.body = repo.hub.bytes(name), .rate = 256 * 1024};
            }
        }
        return std::nullopt;
    });
    auto r = repo.stream(repo.tmp / "out.gguf", "q8_0");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ktest::read_file(repo.tmp / "out.gguf") == repo.convert_local("q8_0"));

    struct Asked {
        uint64_t begin, end;  // the range asked
        uint64_t came, ended;
    };
    std::map<std::string, std::vector<Asked>> asked;
    std::map<std::string, uint64_t> data_start;  // the end of each file's header
    for (const std::string name : {kShard1, kShard2}) {
        const std::string& bytes = repo.hub.bytes(name);
        uint64_t header = 0;
        std::memcpy(&header, bytes.data(), 8);
        data_start[name] = 8 + header;
        for (const auto& q : repo.hub.server().requests()) {
            if (q.target != Hub::blob_path(name)) continue;
            unsigned long long a = 0, b = 0;
            const std::string range = q.header("Range").value_or("");
            ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b), 2) << range;
            asked[name].push_back({a, b + 1, q.came, q.ended});
        }
        ASSERT_FALSE(asked[name].empty()) << name;
        // The first request brings the header whole; no other asks for any of it.
        EXPECT_EQ(asked[name][0].begin, 0u) << name;
        EXPECT_GE(asked[name][0].end, data_start[name]) << name;
        for (size_t i = 1; i < asked[name].size(); ++i) EXPECT_GE(asked[name][i].begin, data_start[name]) << name;
    }
    // Some request for the second file's data came while the first file's
    // data was still arriving.
    uint64_t first_done = 0;
    for (const auto& a : asked[kShard1]) first_done = std::max(first_done, a.ended);
    bool overlapped = false;
    for (const auto& a : asked[kShard2]) overlapped = overlapped || (a.end > data_start[kShard2] && a.came < first_done);
    EXPECT_TRUE(overlapped);
}
