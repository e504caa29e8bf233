// Whole runs of the program with --hf against a Hub on 127.0.0.1 that
// misbehaves on purpose, as a new user's network or a mirror may: files
// that change between runs, bodies longer or shorter than announced,
// redirects that lead nowhere, storage links refused after one use. No
// wrong file may ever take its name in the cache, and a cache must always
// recover on the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hf_downloader/resume_record.h"
#include "support/test_server.h"
#include "support/test_util.h"

namespace {

using ktest::HttpReply;
using ktest::HttpRequest;

constexpr uint64_t kMiB = 1 << 20;
const std::string kHubFile = "/org/model/resolve/main/model.safetensors";
const std::string kBlob = "/blob/model";

// A model the program converts: a config and one weight file holding an
// F32 embedding of `rows` rows of 256 values (1 KiB a row) and a norm.
std::string weights_of(uint64_t rows, unsigned seed) {
    ktest::TempDir dir;
    std::vector<uint8_t> embed(rows * 1024);
    const std::string pattern = ktest::patterned(embed.size(), seed);
    for (size_t i = 0; i < embed.size(); i += 4) {
        // Small finite values: the pattern's low bits under a fixed exponent.
        uint32_t v = 0x3c000000u | (static_cast<uint8_t>(pattern[i]) << 8 | static_cast<uint8_t>(pattern[i + 1]));
        std::memcpy(embed.data() + i, &v, 4);
    }
    ktest::write_safetensors(dir / "w.safetensors",
                             {{"model.embed_tokens.weight", "F32", {rows, 256}, std::move(embed)},
                              {"model.norm.weight", "F32", {256}, ktest::f32_bytes(std::vector<float>(256, 1.0f))}});
    return ktest::read_file(dir / "w.safetensors");
}

std::string config_of(uint64_t rows) {
    return nlohmann::json{{"architectures", {"Qwen3ForCausalLM"}},
                          {"num_hidden_layers", 1},
                          {"hidden_size", 256},
                          {"num_attention_heads", 4},
                          {"vocab_size", rows}}
        .dump();
}

std::string quoted(const std::string& text) {
    std::string out(1, '"');
    out += text;
    out += '"';
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// The progress lines printed for a file, in order.
std::vector<std::string> progress_lines(const std::string& out, const std::string& name) {
    std::vector<std::string> lines;
    const std::string head = "\r[kelvamoor]   " + name + ": ";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        size_t end = out.find_first_of("\r\n", at + 1);
        lines.push_back(out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    }
    return lines;
}

// The Hub for org/model: config.json from the Hub's own URL, and
// model.safetensors through a redirect to its storage, as the Hub serves
// large files (the size and, unless told otherwise, the SHA-256 announced
// with the redirect). The storage's replies can be changed by a hook.
class MisbehavingHub : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<ktest::TestServer>([this](const HttpRequest& r) { return reply(r); });
        use(6 * 1024 + 3);
    }

    // The weight file now on the Hub: `rows` rows of the pattern `seed`.
    void use(uint64_t rows, unsigned seed = 1) {
        std::lock_guard lock(mu);
        data = std::make_shared<const std::string>(weights_of(rows, seed));
        config = config_of(rows);
    }
    std::shared_ptr<const std::string> current() {
        std::lock_guard lock(mu);
        return data;
    }

    HttpReply reply(const HttpRequest& r) {
        std::function<std::optional<HttpReply>(const HttpRequest&)> h;
        std::shared_ptr<const std::string> d;
        std::string cfg;
        {
            std::lock_guard lock(mu);
            h = hook;
            d = data;
            cfg = config;
        }
        if (h) {
            if (auto rep = h(r)) return *rep;
        }
        if (r.target == "/api/models/org/model") {
            return HttpReply{.body = R"({"siblings":[{"rfilename":"config.json"},{"rfilename":"model.safetensors"}]})"};
        }
        if (r.target == "/org/model/resolve/main/config.json") return HttpReply{.body = cfg};
        if (r.target == kHubFile) return link(*d, "sig1");
        if (r.target.starts_with(kBlob)) return HttpReply{.headers = {{"ETag", "\"blob\""}}, .shared_body = d};
        return HttpReply{.status = 404, .body = "Entry not found"};
    }
    // The Hub's redirect to the storage link `sig` for `bytes`.
    HttpReply link(const std::string& bytes, const std::string& sig, bool sha = true) {
        HttpReply rep{.status = 302,
                      .headers = {{"Location", kBlob + "?sig=" + sig},
                                  {"X-Linked-Size", std::to_string(bytes.size())},
                                  {"ETag", "\"hub-etag\""}}};
        if (sha) rep.headers.push_back({"X-Linked-Etag", quoted(ktest::sha256_hex(bytes))});
        return rep;
    }
    void set_hook(std::function<std::optional<HttpReply>(const HttpRequest&)> h) {
        std::lock_guard lock(mu);
        hook = std::move(h);
    }

    ktest::RunResult run(const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env{"HF_ENDPOINT=" + server->url(), "HF_TOKEN",           "HF_HUB_OFFLINE",
                                     "SSL_CERT_FILE",               "CURL_CA_BUNDLE",     "KELVAMOOR_HF_STREAM",
                                     "KELVAMOOR_HF_BACKOFF_MS=5",   "KELVAMOOR_HF_STALL_S=5"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        auto r = ktest::run_kelvamoor({"--hf", "org/model", *tmp / "out.gguf", "--cache-dir", *tmp / "cache"}, env,
                                      tmp->path());
        server->wait_idle();
        return r;
    }
    std::string cached(const std::string& name) const { return *tmp / ("cache/org--model/" + name); }
    std::vector<std::string> cache_files() const { return ktest::tree(*tmp / "cache/org--model"); }
    // A new working folder (and cache) for the next runs.
    void fresh_folder() { tmp = std::make_unique<ktest::TempDir>(); }
    const std::string partial = ".model.safetensors.kelvamoor-partial";

    // Blob requests, in arrival order.
    std::vector<HttpRequest> blob_requests() const {
        std::vector<HttpRequest> out;
        for (const auto& r : server->requests()) {
            if (r.target.starts_with(kBlob)) out.push_back(r);
        }
        return out;
    }

    // A first run that breaks off after `cut` bytes and then finds the file
    // gone, leaving a partial file and its record.
    void leave_partial(uint64_t cut, const std::vector<std::string>& env = {"KELVAMOOR_HF_CONNECTIONS=1"}) {
        std::atomic<int> calls{0};
        set_hook([&, cut](const HttpRequest& r) -> std::optional<HttpReply> {
            if (!r.target.starts_with(kBlob)) return std::nullopt;
            if (calls++ == 0) return HttpReply{.shared_body = current(), .drop_after = cut};
            return HttpReply{.status = 404};
        });
        auto first = run(env);
        set_hook(nullptr);
        ASSERT_EQ(first.exit_code, 1) << first.err;
        ASSERT_EQ(cache_files(), (std::vector<std::string>{partial, partial + ".ranges", "config.json"}));
    }

    std::unique_ptr<ktest::TempDir> tmp = std::make_unique<ktest::TempDir>();
    std::mutex mu;
    std::shared_ptr<const std::string> data;
    std::string config;
    std::function<std::optional<HttpReply>(const HttpRequest&)> hook;
    std::unique_ptr<ktest::TestServer> server;
};

TEST_F(MisbehavingHub, APartialOfAFileThatShrankOrGrewIsThrownAwayAndTheFileFetchedAnew) {
    // The Hub's file changed size between two runs: smaller than where the
    // partial file stops (a ranged request from there gets 416), or larger.
    for (uint64_t rows : {uint64_t{4000}, uint64_t{7000}}) {
        SCOPED_TRACE(rows);
        fresh_folder();
        use(6 * 1024 + 3, 1);
        leave_partial(5 * kMiB + 7);
        use(rows, 2);
        auto second = run();
        ASSERT_EQ(second.exit_code, 0) << second.err;
        EXPECT_EQ(ktest::read_file(cached("model.safetensors")), *current());
        EXPECT_EQ(second.out.find("Продолжаю"), std::string::npos) << second.out;
        EXPECT_EQ(cache_files(), (std::vector<std::string>{"config.json", "model.safetensors"}));
    }
}

}  // namespace

namespace {

TEST_F(MisbehavingHub, ABodyOfAnotherLengthThanAnnouncedIsTriedAgainThenRefusedNeverCut) {
    // The Hub announces the size but no SHA-256; the storage sends a body
    // longer than that, whole by its own length: every time, or once.
    const auto real = current();
    const std::string longer = *real + std::string(1000, 'x');
    for (bool always : {true, false}) {
        SCOPED_TRACE(always ? "always" : "once");
        fresh_folder();
        std::atomic<int> calls{0};
        set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
            if (r.target == kHubFile) return link(*real, "sig1", false);
            if (!r.target.starts_with(kBlob)) return std::nullopt;
            if (always || calls++ == 0) return HttpReply{.body = longer};
            return std::nullopt;
        });
        auto r = run();
        if (always) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(count_of(r.err, "[kelvamoor] Предупреждение: model.safetensors: "), 5u) << r.err;
            EXPECT_TRUE(r.err.starts_with("[kelvamoor] Предупреждение: model.safetensors: ") &&
                        r.err.find("[kelvamoor] Ошибка: ") != std::string::npos)
                << r.err;
            EXPECT_FALSE(ktest::path_exists(cached("model.safetensors")));
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(count_of(r.err, "[kelvamoor] Предупреждение: model.safetensors: "), 1u) << r.err;
            EXPECT_TRUE(ktest::read_file(cached("model.safetensors")) == *real);
        }
    }
}

TEST_F(MisbehavingHub, AReplyThatEndsWhereItSaidIsNoBreakAndARedirectWithoutTargetIsNoContent) {
    // A storage that once answers with a short page, whole by its own
    // length, for a file whose size the Hub announced without a SHA-256:
    // the file is asked again from its start, never continued after the
    // page.
    const auto real = current();
    const std::string page = "<html><body>Please log in</body></html>\n";
    std::atomic<int> calls{0};
    set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.target == kHubFile) return link(*real, "sig1", false);
        if (!r.target.starts_with(kBlob) || calls++ > 0) return std::nullopt;
        return HttpReply{.headers = {{"Content-Type", "text/html"}}, .body = page};
    });
    auto r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ktest::read_file(cached("model.safetensors")) == *real);
    for (const auto& q : blob_requests()) {
        EXPECT_FALSE(q.header("Range").value_or("").starts_with("bytes=" + std::to_string(page.size()) + "-"));
    }

    // Redirects that cannot be followed are errors, never the file; so is
    // "not modified", which a plain request never asks for.
    const struct {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {{302, {}}, {301, {{"Location", ""}}}, {300, {{"Location", kBlob}}}, {304, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fresh_folder();
        set_hook([&](const HttpRequest& q) -> std::optional<HttpReply> {
            if (q.target != kHubFile) return std::nullopt;
            return HttpReply{.status = c.status, .headers = c.headers, .body = "moved"};
        });
        auto bad = run();
        EXPECT_EQ(bad.exit_code, 1);
        EXPECT_TRUE(bad.err.ends_with(server->url() + kHubFile + ": status code " + std::to_string(c.status) + "\n"))
            << bad.err;
        EXPECT_EQ(cache_files(), std::vector<std::string>{"config.json"});
    }
}

TEST_F(MisbehavingHub, APartialLongerThanTheFileIsCutToTheFile) {
    leave_partial(3 * kMiB + 5);
    // Something wrote past the end of the partial file, beyond the file's size.
    const std::string path = cached(partial);
    ktest::write_file(path, ktest::read_file(path) + std::string(current()->size(), 'z'));
    auto second = run();
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.out.find("[kelvamoor] Продолжаю model.safetensors с 3 MB\n"), std::string::npos) << second.out;
    EXPECT_TRUE(ktest::read_file(cached("model.safetensors")) == *current());
    EXPECT_EQ(cache_files(), (std::vector<std::string>{"config.json", "model.safetensors"}));
}

TEST_F(MisbehavingHub, ConnectionsNeverOutnumberTheSetting) {
    set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (!r.target.starts_with(kBlob)) return std::nullopt;
        return HttpReply{.headers = {{"ETag", "\"blob\""}}, .shared_body = current(), .rate = kMiB};
    });
    auto r = run({"KELVAMOOR_HF_CONNECTIONS=3", "KELVAMOOR_HF_PARALLEL_MIN=1048576"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ktest::read_file(cached("model.safetensors")) == *current());
    EXPECT_EQ(server->most_open(kBlob), 3);
    EXPECT_LE(server->most_open(), 3);
}

TEST_F(MisbehavingHub, ABusyConnectionKeepsOneRequestOpenForManyMiB) {
    // A request per piece costs a round trip each on a far link.
    use(24 * 1024);
    set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (!r.target.starts_with(kBlob)) return std::nullopt;
        return HttpReply{.headers = {{"ETag", "\"blob\""}}, .shared_body = current(), .rate = 4 * kMiB};
    });
    auto r = run({"KELVAMOOR_HF_CONNECTIONS=4", "KELVAMOOR_HF_PARALLEL_MIN=1048576"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ktest::read_file(cached("model.safetensors")) == *current());
    // 24 MiB over 4 connections: a range each, and a few more where one
    // finished early and took over half of another's.
    EXPECT_LE(blob_requests().size(), 8u);
    EXPECT_LT(server->served(kBlob), current()->size() + kMiB);
}

TEST_F(MisbehavingHub, EveryLinkTheStorageRefusesIsAskedFromTheHubAgain) {
    // One stream whose connection breaks twice; the storage refuses a
    // signed link once it has been used.
    std::atomic<int> links{0};
    std::mutex used_mu;
    std::vector<std::string> used;
    set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.target == kHubFile) return link(*current(), "s" + std::to_string(++links));
        if (!r.target.starts_with(kBlob)) return std::nullopt;
        const std::string sig = r.target.substr(r.target.find("sig=") + 4);
        std::lock_guard lock(used_mu);
        if (std::find(used.begin(), used.end(), sig) != used.end()) {
            return HttpReply{.status = 403, .body = "Request has expired"};
        }
        used.push_back(sig);
        if (used.size() <= 2) return HttpReply{.shared_body = current(), .drop_after = 2 * kMiB};
        return std::nullopt;
    });
    auto r = run({"KELVAMOOR_HF_CONNECTIONS=1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ktest::read_file(cached("model.safetensors")) == *current());
    EXPECT_EQ(links, 3);
}

TEST_F(MisbehavingHub, AFileOnOneConnectionShowsItsLineAfterEveryRead) {
    // A large file from a storage that ignores ranges comes over one
    // connection, in small reads: each one shows the line, as for any
    // file on one connection, even when its text stays the same.
    server->set_ranges(false);
    set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (!r.target.starts_with(kBlob)) return std::nullopt;
        return HttpReply{.shared_body = current(), .piece = 8192, .pause_ms = 1};
    });
    auto r = run({"KELVAMOOR_HF_CONNECTIONS=4", "KELVAMOOR_HF_PARALLEL_MIN=1048576"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = progress_lines(r.out, "model.safetensors");
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines.back(), "[kelvamoor]   model.safetensors: 100% (6MB/6MB)");
    size_t repeated = 0;
    for (size_t i = 1; i < lines.size(); ++i) repeated += lines[i] == lines[i - 1];
    EXPECT_GT(repeated, 0u) << r.out;
}

TEST_F(MisbehavingHub, OutsideNamesAndAddressesArePrintedSafely) {
    // A listed name with an escape sequence in it.
    set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.target == "/api/models/org/model") {
            return HttpReply{.body = R"({"siblings":[{"rfilename":"config.json"},{"rfilename":"a\u001b[2Jb.json"},)"
                                     R"({"rfilename":"model.safetensors"}]})"};
        }
        if (r.target == "/org/model/resolve/main/a%1B%5B2Jb.json") return HttpReply{.body = "{}"};
        return std::nullopt;
    });
    auto r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[kelvamoor] Скачивание a\\u{1b}[2Jb.json...\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_TRUE(ktest::path_exists(cached("a\x1b[2Jb.json")));

    // A Hub address with a user and password: the password never shows.
    set_hook(nullptr);
    const std::string port = server->url().substr(server->url().rfind(':'));
    auto bad = run({"HF_ENDPOINT=http://user:s3cret@127.0.0.1" + port + "/elsewhere"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("/elsewhere/api/models/org/model: status code 404"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("s3cret"), std::string::npos) << bad.err;
}

TEST_F(MisbehavingHub, SettingsThatAreNoNumberInRangeAreSaidNotIgnored) {
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"KELVAMOOR_HF_CONNECTIONS", "eight"}, {"KELVAMOOR_HF_CONNECTIONS", "0"},
        {"KELVAMOOR_HF_CONNECTIONS", "65"},    {"KELVAMOOR_HF_STALL_S", "-1"},
        {"KELVAMOOR_HF_BACKOFF_MS", "5ms"},    {"KELVAMOOR_HF_PARALLEL_MIN", "64M"},
        {"KELVAMOOR_HF_STREAM_WINDOW", "100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        fresh_folder();
        auto r = run({std::string(c.name) + "=" + c.value});
        const bool warned = r.exit_code == 0 && r.err.find("[kelvamoor] Предупреждение: ") != std::string::npos &&
                            r.err.find(c.name) != std::string::npos;
        const bool refused = r.exit_code == 1 && r.err.find(c.name) != std::string::npos;
        EXPECT_TRUE(warned || refused) << r.err;
    }
}

TEST_F(MisbehavingHub, APartialOfAFileWithoutETagIsUsedOnlyWhileItsDateHolds) {
    // The Hub serves the file itself, dated but without any ETag, and the
    // file changes between the runs to another of the same size.
    std::atomic<int> calls{0};
    std::string date = "Wed, 01 Jan 2025 10:00:00 GMT";
    set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.target != kHubFile) return std::nullopt;
        HttpReply rep{.headers = {{"Last-Modified", date}}, .shared_body = current()};
        if (calls++ == 0) rep.drop_after = 3 * kMiB;
        else if (calls == 2) rep = HttpReply{.status = 404};
        return rep;
    });
    auto first = run({"KELVAMOOR_HF_CONNECTIONS=1"});
    ASSERT_EQ(first.exit_code, 1);
    ASSERT_EQ(cache_files(), (std::vector<std::string>{partial, partial + ".ranges", "config.json"}));
    use(6 * 1024 + 3, 2);
    date = "Thu, 02 Jan 2025 10:00:00 GMT";
    auto second = run();
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(ktest::read_file(cached("model.safetensors")) == *current());
}

}  // namespace

namespace {

TEST_F(MisbehavingHub, TheResumeRecordTrailsTheBytesByLittle) {
    // What a killed run loses is what its record had not named yet: the
    // record, read all along the way, is never far behind what the
    // storage has sent.
    use(24 * 1024);
    set_hook([&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (!r.target.starts_with(kBlob)) return std::nullopt;
        return HttpReply{.headers = {{"ETag", "\"blob\""}}, .shared_body = current(), .rate = kMiB};
    });
    std::atomic<bool> done{false};
    uint64_t most_behind = 0;
    int looks = 0;
    std::thread watcher([&] {
        const std::string record = cached(partial + ".ranges");
        while (!done) {
            const uint64_t sent = server->served(kBlob);
            uint64_t named = 0;
            if (ktest::path_exists(record)) {
                if (auto rec = kelvamoor::parse_resume_record(ktest::read_file(record))) named = rec->have.total();
            }
            if (sent > 0 && !ktest::path_exists(cached("model.safetensors"))) {
                most_behind = std::max(most_behind, sent > named ? sent - named : 0);
                ++looks;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto r = run({"KELVAMOOR_HF_CONNECTIONS=8", "KELVAMOOR_HF_PARALLEL_MIN=1048576"});
    done = true;
    watcher.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ktest::read_file(cached("model.safetensors")) == *current());
    EXPECT_GT(looks, 50);
    // Half a second's bytes at most, which is half a MiB per connection.
    EXPECT_LE(most_behind, 4 * kMiB) << looks;
    std::printf("record behind by %.2f MiB at most\n", static_cast<double>(most_behind) / kMiB);
}

}  // namespace
