// Whole runs of the program with --hf and KELVAMOOR_HF_STREAM=1 against a
// Hub on 127.0.0.1, each compared with the conversion of a local copy of
// the same repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "hub_stream/hub_fixture.h"
#include "support/test_util.h"

using hubtest::Hub;
using hubtest::kFiles;
using hubtest::Layout;
using ktest::HttpReply;
using ktest::HttpRequest;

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

// Every file below `dir`, relative to it, sorted.
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec)) out.push_back(std::filesystem::relative(it->path(), dir, ec).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A repository on the Hub and the same files in a local folder of the
// name the cache gives it (the model's name in the file comes from it).
struct Repo {
    explicit Repo(Layout layout) : names(hubtest::write_model(local(), layout)), hub(local(), names) {}

    ktest::TempDir tmp;
    std::vector<std::string> names;
    Hub hub;
    std::string cache() const { return tmp / "cache"; }
    std::string cached(const std::string& name) const { return tmp / "cache/org--model/" + name; }
    std::string local() const { return tmp / "local/org--model"; }

    std::string convert_local(const std::string& type) {
        auto r = ktest::run_kelvamoor({local(), tmp / ("local-" + type + ".gguf"), type});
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
    // The weights came in pieces: the header in two, the data in several.
    EXPECT_GE(repo.hub.requests_for(kShard2), 8u);
}
