// download_repo against a Hub served from 127.0.0.1 by the test itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "hf_downloader/hf_downloader.h"
#include "hf_downloader/remote_file.h"
#include "hf_downloader/resume_record.h"
#include "hf_downloader/scheduler.h"
#include "hf_downloader/transfer.h"
#include "main/reporter.h"
#include "main/settings.h"
#include "support/test_server.h"
#include "support/test_util.h"

using namespace kelvamoor;
using ktest::HttpReply;
using ktest::HttpRequest;

namespace {

constexpr uint64_t kMiB = 1 << 20;
// Path prefix for the files of org/model at revision main. Route keys and expected request targets
// are this prefix plus the file name, escaped where a URL needs it.
const std::string kFiles = "/org/model/resolve/main/";

// Every file below `dir`, which must exist, relative to it, in sorted order.
std::vector<std::string> tree(const std::string& dir) {
    EXPECT_TRUE(ktest::path_exists(dir)) << dir;
    return ktest::tree(dir);
}

// The targets asked for, the listing first: the files' first requests go
// out at once, in no order, so they are compared sorted.
std::vector<std::string> listing_then_sorted(std::vector<std::string> targets) {
    if (!targets.empty()) std::sort(targets.begin() + 1, targets.end());
    return targets;
}

// Matches do not overlap, because the search goes on after the whole match. what must not be
// empty, or the position would never move.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// The order of names is kept in the siblings array, and the tests expect downloads and printed
// lines in that order. No names give an empty array, not a missing one.
std::string listing_json(const std::vector<std::string>& names) {
    nlohmann::json doc = {{"id", "org/model"}, {"siblings", nlohmann::json::array()}};
    for (const auto& n : names) doc["siblings"].push_back({{"rfilename", n}});
    return doc.dump();
}

// The Hub client gets its settings as a run would make them from these
// variables (the process's own environment is never changed).
class HubDownload : public ::testing::Test {
protected:
    void SetUp() override {
        set_env("HOME", tmp / "home");
        // Retries wait milliseconds here, not seconds.
        set_env("KELVAMOOR_HF_BACKOFF_MS", "5");
        // The cache folder is just named here, not created. The slash of the repository id becomes
        // two dashes in the folder name: org/model is kept in org--model.
        cache = tmp / "cache";
        repo = cache + "/org--model";
    }
    // Stops the server while routes and handler still exist, because its connection threads read
    // both.
    void TearDown() override { server.reset(); }

    // An absent value removes the variable, while an empty string sets it to nothing. The two
    // differ: an empty HF_TOKEN still produces an Authorization header.
    void set_env(const std::string& name, const std::optional<std::string>& value) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    // The settings of a run with these variables and --cache-dir `cache_dir`.
    HubSettings hub_settings(const std::optional<std::string>& cache_dir) const {
        // The settings go through read_settings with a made-up command line, so the tests also
        // cover how the variables are read. Just the hub part of the result is returned.
        CliOptions cli;
        cli.positionals = {"org/model", "out.gguf"};
        cli.cache_dir = cache_dir;
        return read_settings(cli, QuantType::F16, [this](std::string_view name) -> std::optional<std::string> {
                   auto it = env.find(std::string(name));
                   // A name not in env is reported as unset and not as empty, as a real
                   // environment would do.
                   if (it == env.end()) return std::nullopt;
                   return it->second;
               })
            .hub;
    }
    void start(std::optional<ktest::TestServer::Tls> tls = std::nullopt) {
        // A request is offered to handler first, then looked up by its full target with the query,
        // then by the path alone, and ends as 404. Without a question mark find gives npos, so the
        // second lookup repeats the first and changes nothing.
        server = std::make_unique<ktest::TestServer>(
            [this](const HttpRequest& r) {
                if (handler) {
                    if (auto reply = handler(r)) return *reply;
                }
                auto it = routes.find(r.target);
                if (it == routes.end()) it = routes.find(r.target.substr(0, r.target.find('?')));
                return it == routes.end() ? HttpReply{.status = 404, .body = "Entry not found"} : it->second;
            },
            tls);
        // The port is known once the server runs, so settings made before start() would lack this
        // endpoint.
        set_env("HF_ENDPOINT", server->url());
    }
    void serve_listing(const std::vector<std::string>& names) {
        // Setting a route again replaces it, so a test can change the listing between downloads.
        routes["/api/models/org/model"] = HttpReply{.headers = {{"Content-Type", "application/json"}}, .body = listing_json(names)};
    }
    void serve_file(const std::string& name, const std::string& body) { routes[kFiles + name] = HttpReply{.body = body}; }

    struct Outcome {
        Result<std::string> result;
        std::string out;
    };
    Outcome download(const std::optional<std::string>& cache_dir) {
        // Standard output alone is captured here. Tests that look at warnings capture standard
        // error around this call.
        testing::internal::CaptureStdout();
        auto r = download_repo("org/model", hub_settings(cache_dir), reporter);
        if (server) server->wait_idle();  // the server's counts include every reply's end
        return {r, testing::internal::GetCapturedStdout()};
    }

    ktest::TempDir tmp;
    std::string cache, repo;
    std::map<std::string, HttpReply> routes;  // by target, else by path
    // Asked first, from the server's connection threads; nothing: the routes.
    std::function<std::optional<HttpReply>(const HttpRequest&)> handler;
    std::unique_ptr<ktest::TestServer> server;
    std::map<std::string, std::string> env;
    ConsoleReporter reporter{false};
};

TEST_F(HubDownload, FetchesWantedFilesInListingOrderUnderHome) {
    start();
    serve_listing({"config.json", "README.md", "sub/model.safetensors", "Tokenizer.JSON", ".gitattributes"});
    serve_file("config.json", R"({"a":1})");
    serve_file("sub/model.safetensors", "weights");
    serve_file("Tokenizer.JSON", "tok");

    auto o = download(std::nullopt);
    const std::string home_repo = tmp / "home/.cache/kelvamoor/hf/org--model";
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_EQ(*o.result, home_repo);
    EXPECT_EQ(listing_then_sorted(server->targets()),
              listing_then_sorted({"/api/models/org/model", kFiles + "config.json", kFiles + "sub/model.safetensors",
                                   kFiles + "Tokenizer.JSON"}));
    for (const auto& r : server->requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"), "kelvamoor/0.3") << r.target;
        EXPECT_EQ(r.header("Authorization"), std::nullopt) << r.target;
    }
    EXPECT_EQ(o.out,
              "[kelvamoor] Скачивание config.json...\n"
              "\r[kelvamoor]   config.json: 100% (0MB/0MB)\n"
              "[kelvamoor] Скачивание sub/model.safetensors...\n"
              "\r[kelvamoor]   sub/model.safetensors: 100% (0MB/0MB)\n"
              "[kelvamoor] Скачивание Tokenizer.JSON...\n"
              "\r[kelvamoor]   Tokenizer.JSON: 100% (0MB/0MB)\n");
    EXPECT_EQ(tree(home_repo), (std::vector<std::string>{"Tokenizer.JSON", "config.json", "sub/model.safetensors"}));
    EXPECT_EQ(ktest::read_file(home_repo + "/sub/model.safetensors"), "weights");
    EXPECT_EQ(ktest::read_file(home_repo + "/config.json"), R"({"a":1})");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st{};
    ASSERT_EQ(::stat((home_repo + "/config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// KELVAMOOR_PROFILE=engine fetches the chat template file as well.
TEST_F(HubDownload, EngineProfileFetchesTheChatTemplateFile) {
    start();
    serve_listing({"config.json", "chat_template.jinja", "README.md"});
    serve_file("config.json", "{}");
    serve_file("chat_template.jinja", "{{ messages }}");
    auto plain = download(cache);
    ASSERT_TRUE(plain.result) << plain.result.error().message;
    EXPECT_EQ(tree(repo), (std::vector<std::string>{"config.json"}));

    set_env("KELVAMOOR_PROFILE", "engine");
    auto engine = download(cache);
    ASSERT_TRUE(engine.result) << engine.result.error().message;
    EXPECT_EQ(tree(repo), (std::vector<std::string>{"chat_template.jinja", "config.json"}));
    EXPECT_EQ(ktest::read_file(repo + "/chat_template.jinja"), "{{ messages }}");
}

TEST_F(HubDownload, TokenGoesToEveryRequestAsBearer) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> header;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", "Bearer "},
        {"hf_s3cret", "Bearer hf_s3cret"},
        {"\xff", std::nullopt},  // not UTF-8: no token
    };
    start();
    serve_listing({"config.json"});
    serve_file("config.json", "{}");
    for (const auto& c : cases) {
        set_env("HF_TOKEN", c.token);
        ktest::TempDir dir;
        size_t before = server->requests().size();
        auto o = download(dir.path());
        set_env("HF_TOKEN", std::nullopt);
        ASSERT_TRUE(o.result) << error_text(o.result.error());
        auto reqs = server->requests();
        ASSERT_EQ(reqs.size(), before + 2);
        for (size_t i = before; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].header("Authorization"), c.header);
    }
}

TEST_F(HubDownload, SkipsNonEmptyFilesAndRefetchesEmptyOnes) {
    start();
    serve_listing({"config.json", "model.safetensors"});
    serve_file("config.json", "new config");
    serve_file("model.safetensors", "new weights");
    ktest::make_dirs(repo);
    ktest::write_file(repo + "/config.json", "old");
    ktest::write_file(repo + "/model.safetensors", "");

    auto o = download(cache);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_EQ(*o.result, repo);
    EXPECT_EQ(o.out,
              "[kelvamoor] Уже скачано: config.json\n"
              "[kelvamoor] Скачивание model.safetensors...\n"
              "\r[kelvamoor]   model.safetensors: 100% (0MB/0MB)\n");
    EXPECT_EQ(server->targets(), (std::vector<std::string>{"/api/models/org/model", kFiles + "model.safetensors"}));
    EXPECT_EQ(ktest::read_file(repo + "/config.json"), "old");
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), "new weights");
}

TEST_F(HubDownload, ProgressFollowsAnnouncedLength) {
    std::string big(3 * kMiB, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    start();
    serve_listing({"big.safetensors", "nolen.json", "empty.json"});
    routes[kFiles + "big.safetensors"] = HttpReply{.body = big, .piece = kMiB / 2, .pause_ms = 20};
    routes[kFiles + "nolen.json"] = HttpReply{.body = "no length", .send_length = false};
    serve_file("empty.json", "");

    auto o = download(cache);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    const std::string head = "[kelvamoor] Скачивание big.safetensors...\n";
    const std::string tail = "\n[kelvamoor] Скачивание nolen.json...\n[kelvamoor] Скачивание empty.json...\n\n";
    ASSERT_TRUE(o.out.starts_with(head)) << o.out;
    ASSERT_TRUE(o.out.ends_with(tail)) << o.out;

    // Every line must be the state after some byte count r: whole MiB of r
    // and floor(r * 100 / size) agree, and r never goes back.
    const std::string lines = o.out.substr(head.size(), o.out.size() - head.size() - tail.size());
    ASSERT_TRUE(lines.starts_with("\r")) << lines;
    const std::string prefix = "[kelvamoor]   big.safetensors: ";
    const uint64_t size = big.size();
    uint64_t low_before = 0, count = 0;
    std::string last;
    size_t pos = 0;
    while (pos < lines.size()) {
        size_t end = lines.find('\r', pos + 1);
        const std::string line = lines.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? lines.size() : end;
        unsigned long long pct = 0, mb = 0;
        int used = 0;
        ASSERT_TRUE(line.starts_with("\r" + prefix)) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + 1 + prefix.size(), "%llu%% (%lluMB/3MB)%n", &pct, &mb, &used), 2) << line;
        ASSERT_EQ(static_cast<size_t>(used), line.size() - 1 - prefix.size()) << line;
        uint64_t low = std::max<uint64_t>(mb * kMiB, (pct * size + 99) / 100);
        uint64_t high = std::min<uint64_t>((mb + 1) * kMiB, ((pct + 1) * size + 99) / 100);  // exclusive
        EXPECT_LT(low, high) << line;
        EXPECT_GE(high, low_before + 1) << "progress went back at " << line;
        low_before = std::max(low_before, low);
        last = line;
        ++count;
    }
    EXPECT_GT(count, 1u);
    EXPECT_EQ(last, "\r[kelvamoor]   big.safetensors: 100% (3MB/3MB)");

    EXPECT_EQ(ktest::read_file(repo + "/big.safetensors"), big);
    EXPECT_EQ(ktest::read_file(repo + "/nolen.json"), "no length");
    EXPECT_TRUE(ktest::path_exists(repo + "/empty.json"));
    EXPECT_EQ(ktest::read_file(repo + "/empty.json"), "");
}

TEST_F(HubDownload, ErrorStatusesFailWithoutLeavingFiles) {
    set_env("HF_TOKEN", "hf_s3cret");
    start();
    struct Case {
        bool listing_fails;
        int status;
    } cases[] = {{true, 401}, {true, 404}, {false, 401}, {false, 404}};
    for (const auto& c : cases) {
        ktest::TempDir dir;
        routes.clear();
        std::string url;
        if (c.listing_fails) {
            routes["/api/models/org/model"] = HttpReply{.status = c.status, .body = R"({"error":"Repository not found"})"};
            url = server->url() + "/api/models/org/model";
        } else {
            serve_listing({"config.json"});
            routes[kFiles + "config.json"] = HttpReply{.status = c.status, .body = "Access denied"};
            url = server->url() + kFiles + "config.json";
        }
        auto o = download(dir / "c");
        ASSERT_FALSE(o.result);
        EXPECT_EQ(error_text(o.result.error()), url + ": status code " + std::to_string(c.status));
        if (c.listing_fails) {
            EXPECT_FALSE(ktest::path_exists(dir / "c"));  // nothing is created before the listing
        } else {
            EXPECT_EQ(tree(dir / "c"), std::vector<std::string>{});
            EXPECT_EQ(o.out, "[kelvamoor] Скачивание config.json...\n");
        }
    }
}

TEST_F(HubDownload, RedirectsAreFollowedWithoutTheToken) {
    set_env("HF_TOKEN", "hf_s3cret");
    start();
    serve_listing({"config.json"});
    // Hop k points to /r/{k}: a bare path, then a full URL, by turns; the
    // last hop is relative to the folder of its URL.
    auto chain = [&](int hops, HttpReply end) {
        routes.erase(kFiles + "config.json");
        for (int k = 0; k < hops; ++k) {
            std::string from = k == 0 ? kFiles + "config.json" : "/r/" + std::to_string(k);
            std::string to = k + 1 == hops ? "../blob"
                           : (k % 2 ? server->url() : "") + "/r/" + std::to_string(k + 1);
            routes[from] = HttpReply{.status = k % 2 ? 307 : 302, .headers = {{"Location", to}}, .body = "moved"};
        }
        routes["/blob"] = std::move(end);
    };
    const std::string first = server->url() + kFiles + "config.json";

    struct Case {
        int hops;
        int end_status;
        std::string error;  // empty: success
    } cases[] = {
        {2, 200, ""},
        {5, 200, ""},
        {6, 200, first + ": слишком много перенаправлений (больше 5)"},
        {2, 404, server->url() + "/blob: status code 404 (redirected from " + first + ")"},
    };
    for (const auto& c : cases) {
        ktest::TempDir dir;
        chain(c.hops, HttpReply{.status = c.end_status, .body = "blob body"});
        size_t before = server->requests().size();
        auto o = download(dir.path());
        auto reqs = server->requests();
        if (c.error.empty()) {
            ASSERT_TRUE(o.result) << error_text(o.result.error());
            EXPECT_EQ(ktest::read_file(dir / "org--model/config.json"), "blob body");
            ASSERT_EQ(reqs.size(), before + 2 + c.hops);
            EXPECT_EQ(reqs.back().target, "/blob");
        } else {
            ASSERT_FALSE(o.result);
            EXPECT_EQ(error_text(o.result.error()), c.error);
            EXPECT_EQ(tree(dir / "org--model"), std::vector<std::string>{});
        }
        // The listing and the requests for the file's Hub URL carry the
        // token (a link refused at the end of the chain is asked from the
        // Hub anew); no hop after them does.
        EXPECT_EQ(reqs[before].header("Authorization"), "Bearer hf_s3cret");
        EXPECT_EQ(reqs[before + 1].header("Authorization"), "Bearer hf_s3cret");
        for (size_t i = before + 2; i < reqs.size(); ++i) {
            const bool hub = reqs[i].target == kFiles + "config.json";
            EXPECT_EQ(reqs[i].header("Authorization"),
                      hub ? std::optional<std::string>("Bearer hf_s3cret") : std::nullopt)
                << reqs[i].target;
            EXPECT_EQ(reqs[i].header("User-Agent"), "kelvamoor/0.3");
        }
    }

    // A redirect may not lead outside HTTP(S), for instance to a local file.
    ktest::TempDir dir;
    routes[kFiles + "config.json"] = HttpReply{.status = 302, .headers = {{"Location", "file:///etc/hostname"}}};
    auto o = download(dir.path());
    ASSERT_FALSE(o.result);
    EXPECT_NE(error_text(o.result.error()).find("file"), std::string::npos) << error_text(o.result.error());
    EXPECT_EQ(tree(dir / "org--model"), std::vector<std::string>{});
}

TEST_F(HubDownload, BodyCutShortIsRetriedThenKeptForTheNextRun) {
    std::string weights(kMiB, '\0');
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>(i * 13 + i / 1000);
    start();
    server->set_ranges(false);  // every retry starts over and ends at the same place
    serve_listing({"config.json", "model.safetensors"});
    serve_file("config.json", "{}");
    routes[kFiles + "model.safetensors"] = HttpReply{.body = weights, .drop_after = 100 * 1024};

    testing::internal::CaptureStderr();
    auto o = download(cache);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(o.result);
    EXPECT_NE(error_text(o.result.error()).find("transfer closed"), std::string::npos) << error_text(o.result.error());
    // six attempts, five warnings
    const auto targets = server->targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), kFiles + "model.safetensors"), 6);
    size_t warnings = 0;
    for (size_t at = 0; (at = err.find("[kelvamoor] Предупреждение: model.safetensors: ", at)) != std::string::npos; ++at) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 5u) << err;
    // No file under the name, its bytes kept aside; the progress line stays open.
    EXPECT_EQ(tree(repo), (std::vector<std::string>{".model.safetensors.kelvamoor-partial",
                                                    ".model.safetensors.kelvamoor-partial.ranges", "config.json"}));
    EXPECT_TRUE(o.out.ends_with("(0MB/1MB)")) << o.out;

    // The next run asks only for the rest.
    server->set_ranges(true);
    routes[kFiles + "model.safetensors"] = HttpReply{.body = weights};
    const uint64_t before = server->served(kFiles + "model.safetensors");
    auto again = download(cache);
    ASSERT_TRUE(again.result) << error_text(again.result.error());
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), weights);
    EXPECT_EQ(server->served(kFiles + "model.safetensors") - before, weights.size() - 100 * 1024);
    EXPECT_EQ(server->requests().back().header("Range"), "bytes=102400-");
    EXPECT_TRUE(again.out.starts_with("[kelvamoor] Уже скачано: config.json\n"
                                      "[kelvamoor] Скачивание model.safetensors...\n"
                                      "[kelvamoor] Продолжаю model.safetensors с 0 MB\n"
                                      "\r[kelvamoor]   model.safetensors: "))
        << again.out;
    EXPECT_TRUE(again.out.ends_with("100% (1MB/1MB)\n")) << again.out;
    EXPECT_EQ(tree(repo), (std::vector<std::string>{"config.json", "model.safetensors"}));
}

TEST_F(HubDownload, GzipRepliesAreDecoded) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "{\"token\": " + std::to_string(i % 97) + "}\n";
    start();
    serve_listing({"tokenizer.json"});
    routes[kFiles + "tokenizer.json"] =
        HttpReply{.headers = {{"Content-Encoding", "gzip"}}, .body = ktest::gzip_bytes(text, tmp.path())};

    auto o = download(cache);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_EQ(ktest::read_file(repo + "/tokenizer.json"), text);
    EXPECT_NE(server->requests().back().header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
    EXPECT_TRUE(o.out.ends_with("100% (0MB/0MB)\n")) << o.out;
}

TEST_F(HubDownload, AFileSharedAmongConnectionsShowsItsLineWhenItsTextChanges) {
    // The first reply brings the whole file at once, while the ranges the
    // other connections ask for take a while to come: the file is still
    // shared, and its line still shown only when its text changes.
    const std::string big = ktest::patterned(24 * kMiB, 9);
    set_env("KELVAMOOR_HF_PARALLEL_MIN", std::to_string(kMiB));
    set_env("KELVAMOOR_HF_CONNECTIONS", "4");
    start();
    serve_listing({"model.safetensors"});
    serve_file("model.safetensors", big);
    std::atomic<int> ranged{0};
    handler = [&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.header("Range")) {
            ++ranged;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return std::nullopt;
    };
    auto o = download(cache);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_TRUE(ktest::read_file(repo + "/model.safetensors") == big);
    EXPECT_GE(ranged, 1);
    std::vector<std::string> lines;
    for (size_t at = o.out.find('\r'); at != std::string::npos;) {
        const size_t next = o.out.find_first_of("\r\n", at + 1);
        lines.push_back(o.out.substr(at, next - at));
        at = o.out.find('\r', next);
    }
    ASSERT_FALSE(lines.empty()) << o.out;
    EXPECT_EQ(lines.back(), "\r[kelvamoor]   model.safetensors: 100% (24MB/24MB)");
    size_t repeated = 0;
    for (size_t i = 1; i < lines.size(); ++i) repeated += lines[i] == lines[i - 1];
    EXPECT_EQ(repeated, 0u) << lines.size() << " lines";
}

TEST_F(HubDownload, AGarbledReplyOnAConnectionUsedAgainIsTriedAgain) {
    // The listing comes on a connection the server keeps open, followed by
    // bytes beyond its length, which the next request on it then reads as
    // the start of its reply.
    start();
    routes["/api/models/org/model"] = HttpReply{.body = listing_json({"config.json"}), .keep_alive = true,
                                                .after_body = "<!-- trailing -->"};
    serve_file("config.json", "{}");
    testing::internal::CaptureStderr();
    auto o = download(cache);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_EQ(ktest::read_file(repo + "/config.json"), "{}");
    EXPECT_EQ(count_of(err, "[kelvamoor] Предупреждение: config.json: "), 1u) << err;
}

TEST_F(HubDownload, AnEncodedFileCountsItsProgressAsItsLengthIsAnnounced) {
    // 20 MiB that gzip makes a little over 3 MiB: the line counts the
    // bytes as they come, against the length the reply announces.
    std::string text = ktest::patterned(3 * kMiB, 5) + std::string(17 * kMiB, 'z');
    const std::string gz = ktest::gzip_bytes(text, tmp.path());
    start();
    serve_listing({"tokenizer.json"});
    routes[kFiles + "tokenizer.json"] = HttpReply{.headers = {{"Content-Encoding", "gzip"}}, .body = gz,
                                                  .piece = 256 * 1024, .pause_ms = 1};
    auto o = download(cache);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_TRUE(ktest::read_file(repo + "/tokenizer.json") == text);
    const std::string total = std::to_string(gz.size() / kMiB) + "MB)";
    EXPECT_TRUE(o.out.ends_with("100% (" + std::to_string(gz.size() / kMiB) + "MB/" + total + "\n")) << o.out;
    for (size_t at = o.out.find('\r'); at != std::string::npos; at = o.out.find('\r', at + 1)) {
        const size_t end = o.out.find_first_of("\r\n", at + 1);
        const std::string line = o.out.substr(at, end - at);
        unsigned long long pct = 0, mb = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "\r[kelvamoor]   tokenizer.json: %llu%% (%lluMB/", &pct, &mb), 2) << line;
        // Some count of bytes up to the file's shows both figures.
        const uint64_t size = gz.size();
        const uint64_t low = std::max<uint64_t>(mb * kMiB, (pct * size + 99) / 100);
        const uint64_t high = std::min<uint64_t>({(mb + 1) * kMiB, ((pct + 1) * size + 99) / 100, size + 1});
        EXPECT_LT(low, high) << line;
    }
}

TEST_F(HubDownload, HttpsTrustsOnlyTheConfiguredAuthority) {
    ktest::TempDir pki_dir;
    auto pki = ktest::make_test_pki(pki_dir.path());
    start(ktest::TestServer::Tls{pki.cert_file, pki.key_file});
    ASSERT_TRUE(server->url().starts_with("https://127.0.0.1:"));
    serve_listing({"config.json"});
    serve_file("config.json", "{}");

    struct Case {
        const char* variable;  // nullptr: the default trust store
        bool ok;
    } cases[] = {{"SSL_CERT_FILE", true}, {"CURL_CA_BUNDLE", true}, {nullptr, false}};
    for (const auto& c : cases) {
        ktest::TempDir dir;
        if (c.variable) set_env(c.variable, pki.ca_file);
        auto o = download(dir / "c");
        if (c.variable) set_env(c.variable, std::nullopt);
        if (c.ok) {
            ASSERT_TRUE(o.result) << error_text(o.result.error());
            EXPECT_EQ(ktest::read_file(dir / "c/org--model/config.json"), "{}");
        } else {
            ASSERT_FALSE(o.result);
            EXPECT_NE(error_text(o.result.error()).find("certificate"), std::string::npos) << error_text(o.result.error());
            EXPECT_FALSE(ktest::path_exists(dir / "c"));
        }
    }
}

TEST_F(HubDownload, AnUnannouncedEndOfATlsStreamIsACutNeverTheEndOfTheFile) {
    // A reply without a length ends where its connection ends: over TLS,
    // only a close that TLS announces ends it; a plain TCP close is a cut.
    ktest::TempDir pki_dir;
    auto pki = ktest::make_test_pki(pki_dir.path());
    start(ktest::TestServer::Tls{pki.cert_file, pki.key_file});
    set_env("SSL_CERT_FILE", pki.ca_file);
    serve_listing({"tokenizer.json"});
    const std::string text = ktest::patterned(11118, 6);
    std::atomic<int> calls{0};
    handler = [&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.target != kFiles + "tokenizer.json") return std::nullopt;
        HttpReply rep{.body = text, .send_length = false};
        if (calls++ == 0) {
            rep.drop_after = 5000;
            rep.tls_close_notify = false;
        }
        return rep;
    };
    testing::internal::CaptureStderr();
    auto o = download(cache);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_TRUE(ktest::read_file(repo + "/tokenizer.json") == text);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(count_of(err, "[kelvamoor] Предупреждение: tokenizer.json: "), 1u) << err;
}

}  // namespace

// A large file: the Hub redirects to a signed URL on another host name and
// announces the SHA-256 and size, as it does for large files.
class HubLargeFile : public HubDownload {
protected:
    void SetUp() override {
        HubDownload::SetUp();
        set_env("HF_TOKEN", "hf_s3cret");
        // The file is 6303801 bytes, above this 1 MiB threshold, so it qualifies for several
        // connections.
        set_env("KELVAMOOR_HF_PARALLEL_MIN", std::to_string(kMiB));
        set_env("KELVAMOOR_HF_CONNECTIONS", "4");
        data = ktest::patterned(6 * kMiB + 12345, 1);
        start();
        serve_listing({"model.safetensors"});
        // The same server and port under another host name, so that a redirect there leaves the
        // Hub's host.
        cdn = server->url_as("cdn.localhost");
        link("sig1");
    }
    // The Hub's reply for the file points at the blob under signature `sig`.
    void link(const std::string& sig) { routes[kFiles + "model.safetensors"] = link_reply(sig); }
    // Builds the redirect with the file's hash in X-Linked-Etag; the plain ETag is another value
    // and no hash. An empty sha means the hash of data as it is now, so a test that changes data
    // has to call link() again.
    HttpReply link_reply(const std::string& sig, const std::string& sha = "") {
        return HttpReply{
            .status = 302,
            .headers = {{"Location", cdn + "/blob/model?X-Amz-Signature=" + sig + "&Expires=99"},
                        {"X-Linked-Etag", "\"" + (sha.empty() ? ktest::sha256_hex(data) : sha) + "\""},
                        {"X-Linked-Size", std::to_string(data.size())},
                        {"ETag", "\"hub-etag\""}}};
    }
    void serve_blob(HttpReply reply) {
        // The body is a copy. After data changes, the blob has to be served anew.
        reply.body = data;
        routes["/blob/model"] = std::move(reply);
    }
    // Requests that reached the blob, and that every one came without the
    // token, to the other host name.
    size_t blob_requests() {
        size_t n = 0;
        for (const auto& r : server->requests()) {
            if (!r.target.starts_with("/blob/")) continue;
            ++n;
            EXPECT_EQ(r.header("Authorization"), std::nullopt) << r.target;
            EXPECT_EQ(r.header("Host"), cdn.substr(7)) << r.target;
        }
        return n;
    }

    std::string data, cdn;
};

TEST_F(HubLargeFile, FetchedOverSeveralPacedConnectionsAndVerified) {
    serve_blob(HttpReply{.headers = {{"ETag", "\"cdn-etag\""}}, .rate = 4 * kMiB});
    auto o = download(cache);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), data);
    EXPECT_EQ(tree(repo), std::vector<std::string>{"model.safetensors"});
    EXPECT_GE(blob_requests(), 4u);
    size_t ranged = 0;
    for (const auto& r : server->requests()) ranged += r.header("Range").has_value();
    EXPECT_GE(ranged, 3u);
    // What was cut off in flight is all the server sent twice.
    EXPECT_LT(server->served("/blob/model"), data.size() + kMiB);
    EXPECT_EQ(server->requests()[1].header("Authorization"), "Bearer hf_s3cret");  // the Hub's own URL

    // The line counts every connection's bytes and is shown when its figures change.
    ASSERT_TRUE(o.out.ends_with("\r[kelvamoor]   model.safetensors: 100% (6MB/6MB)\n")) << o.out;
    std::vector<std::string> lines;
    for (size_t at = o.out.find('\r'); at != std::string::npos;) {
        const size_t next = o.out.find('\r', at + 1);
        lines.push_back(o.out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i - 1], lines[i]);
}

TEST_F(HubLargeFile, ServerIgnoringRangesGetsOneStream) {
    server->set_ranges(false);
    serve_blob(HttpReply{.rate = 8 * kMiB});
    auto o = download(cache);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), data);
    EXPECT_LT(server->served("/blob/model"), data.size() + kMiB);
}

TEST_F(HubLargeFile, CutAndStalledConnectionsAreResumedExpiredLinksRenewed) {
    // Each connection's first reply breaks: cut, stalled, or (for the
    // signed link) refused once it expired, which sends the client back to
    // the Hub for a new one.
    set_env("KELVAMOOR_HF_STALL_S", "1");
    std::atomic<int> ranged{0};
    std::atomic<bool> expired{false};
    const HttpReply old_link = link_reply("sig1"), new_link = link_reply("sig2");
    handler = [&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.target == kFiles + "model.safetensors") return expired ? new_link : old_link;
        if (!r.target.starts_with("/blob/model")) return std::nullopt;
        if (r.target.find("sig1") != std::string::npos && r.header("Range")) {
            switch (ranged++) {
                case 0: return HttpReply{.body = data, .drop_after = 300 * 1024};
                case 1: return HttpReply{.body = data, .stall_after = 200 * 1024, .stall_ms = 3000};
                default: expired = true; return HttpReply{.status = 403, .body = "Request has expired"};
            }
        }
        return HttpReply{.body = data, .rate = 8 * kMiB};
    };
    testing::internal::CaptureStderr();
    auto o = download(cache);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(o.result) << error_text(o.result.error()) << err;
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), data);
    EXPECT_GE(count_of(err, "[kelvamoor] Предупреждение: model.safetensors: "), 2u) << err;
    EXPECT_NE(err.find(": ни одного байта за 1 с; повтор"), std::string::npos) << err;
    // The cut and stalled bytes were not fetched again.
    EXPECT_LT(server->served("/blob/model"), data.size() + kMiB);
    size_t hub_asks = 0;
    for (const auto& r : server->requests()) {
        if (r.target == kFiles + "model.safetensors") {
            ++hub_asks;
            EXPECT_EQ(r.header("Authorization"), "Bearer hf_s3cret");
        }
    }
    EXPECT_GE(hub_asks, 2u);  // the link was renewed
    blob_requests();
}

TEST_F(HubLargeFile, CorruptedBytesAreFetchedOnceMoreThenRefused) {
    std::string bad = data;
    bad[4 * kMiB + 7] ^= 0x20;
    std::atomic<int> served_bad{0};
    for (int bad_rounds : {1, 2}) {
        ktest::TempDir dir;
        served_bad = 0;
        // The first `bad_rounds` passes over the file carry the bad byte: the
        // first requests whose bytes hold it.
        handler = [&, bad_rounds](const HttpRequest& r) -> std::optional<HttpReply> {
            if (!r.target.starts_with("/blob/model")) return std::nullopt;
            unsigned long long a = 0, b = UINT64_MAX;
            std::sscanf(r.header("Range").value_or("bytes=0-").c_str(), "bytes=%llu-%llu", &a, &b);
            const bool carries = a <= 4 * kMiB + 7 && 4 * kMiB + 7 <= b;
            return HttpReply{.body = carries && ++served_bad <= bad_rounds ? bad : data};
        };
        testing::internal::CaptureStderr();
        auto o = download(dir.path());
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string want_error = "Файл model.safetensors скачан с ошибкой: SHA-256 " + ktest::sha256_hex(bad) +
                                       ", а Hugging Face сообщил " + ktest::sha256_hex(data);
        EXPECT_EQ(err, "[kelvamoor] Предупреждение: " + want_error + "; скачиваю файл заново\n");
        if (bad_rounds == 1) {
            ASSERT_TRUE(o.result) << error_text(o.result.error());
            EXPECT_EQ(ktest::read_file(dir / "org--model/model.safetensors"), data);
        } else {
            ASSERT_FALSE(o.result);
            EXPECT_EQ(error_text(o.result.error()), want_error);
            EXPECT_EQ(tree(dir / "org--model"), std::vector<std::string>{});
        }
    }
}

TEST_F(HubLargeFile, AStorageLinkRefusedAtTheFirstRequestIsRenewed) {
    // The link the Hub gives first has expired by the time it is used (or
    // the storage does not know it yet): the Hub is asked for a new one,
    // within the same attempts, for each status a refused link gets.
    for (int status : {403, 404, 410}) {
        SCOPED_TRACE(status);
        ktest::TempDir dir;
        std::atomic<int> blob{0}, hub{0};
        handler = [&](const HttpRequest& r) -> std::optional<HttpReply> {
            if (r.target == kFiles + "model.safetensors") ++hub;
            if (!r.target.starts_with("/blob/model")) return std::nullopt;
            if (blob++ == 0) return HttpReply{.status = status, .body = "Request has expired"};
            return HttpReply{.body = data};
        };
        auto o = download(dir.path());
        ASSERT_TRUE(o.result) << error_text(o.result.error());
        EXPECT_TRUE(ktest::read_file(dir / "org--model/model.safetensors") == data);
        EXPECT_EQ(hub, 2);
    }
    // A link refused every time: six attempts in all, then its status.
    set_env("KELVAMOOR_HF_CONNECTIONS", "1");
    ktest::TempDir dir;
    std::atomic<int> hub{0};
    handler = [&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.target == kFiles + "model.safetensors") ++hub;
        if (!r.target.starts_with("/blob/model")) return std::nullopt;
        return HttpReply{.status = 403, .body = "Request has expired"};
    };
    auto o = download(dir.path());
    ASSERT_FALSE(o.result);
    EXPECT_TRUE(error_text(o.result.error()).find(": status code 403 (redirected from ") != std::string::npos)
        << error_text(o.result.error());
    EXPECT_EQ(hub, 6);
}

TEST_F(HubLargeFile, TheFirstBytesAreRecordedAtOnce) {
    // A disk that fills within the first tenth of a second leaves no room
    // for the record later: it is written with the first bytes, and the
    // partial file is kept for the next run. Here the storage sends a
    // little, then nothing for a while, during which the record must
    // already name what came.
    set_env("KELVAMOOR_HF_CONNECTIONS", "1");
    set_env("KELVAMOOR_HF_STALL_S", "1");
    std::atomic<int> calls{0};
    handler = [&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (!r.target.starts_with("/blob/model")) return std::nullopt;
        if (calls++ == 0) return HttpReply{.body = data, .stall_after = 200 * 1024, .stall_ms = 2000};
        return HttpReply{.body = data};
    };
    std::optional<uint64_t> named;
    std::thread watcher([&] {
        while (server->served("/blob/model") < 200 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string record = repo + "/.model.safetensors.kelvamoor-partial.ranges";
        if (ktest::path_exists(record)) {
            if (auto rec = parse_resume_record(ktest::read_file(record))) named = rec->have.total();
        }
    });
    testing::internal::CaptureStderr();
    auto o = download(cache);
    testing::internal::GetCapturedStderr();
    watcher.join();
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_TRUE(ktest::read_file(repo + "/model.safetensors") == data);
    ASSERT_TRUE(named.has_value());
    EXPECT_GT(*named, 0u);
}

TEST_F(HubLargeFile, PartialFileOfAnotherVersionIsDiscarded) {
    // The first reply breaks off, and then the file is gone.
    std::atomic<int> calls{0};
    handler = [&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (!r.target.starts_with("/blob/model")) return std::nullopt;
        if (calls++ == 0) return HttpReply{.body = data, .drop_after = 2 * kMiB + 5};
        return HttpReply{.status = 404};
    };
    set_env("KELVAMOOR_HF_CONNECTIONS", "1");
    auto first = download(cache);
    ASSERT_FALSE(first.result);
    handler = nullptr;
    EXPECT_TRUE(ktest::path_exists(repo + "/.model.safetensors.kelvamoor-partial.ranges"));

    // The Hub now has another file under the name.
    data = ktest::patterned(data.size(), 2);
    link("sig2");
    serve_blob(HttpReply{});
    auto second = download(cache);
    ASSERT_TRUE(second.result) << error_text(second.result.error());
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), data);
    EXPECT_EQ(second.out.find("Продолжаю"), std::string::npos) << second.out;
    EXPECT_EQ(tree(repo), std::vector<std::string>{"model.safetensors"});
}

TEST_F(HubLargeFile, PartialFileThatArrivedWholeIsCheckedAndNamed) {
    // A run that ended after the last byte but before the file took its
    // name left a record of the whole file.
    std::atomic<int> calls{0};
    handler = [&](const HttpRequest& r) -> std::optional<HttpReply> {
        if (!r.target.starts_with("/blob/model")) return std::nullopt;
        if (calls++ == 0) return HttpReply{.body = data, .drop_after = 2 * kMiB};
        return HttpReply{.status = 404};
    };
    set_env("KELVAMOOR_HF_CONNECTIONS", "1");
    ASSERT_FALSE(download(cache).result);
    handler = nullptr;
    const std::string partial = repo + "/.model.safetensors.kelvamoor-partial";
    auto record = parse_resume_record(ktest::read_file(partial + ".ranges"));
    ASSERT_TRUE(record);
    record->have.add({0, data.size()});
    ktest::write_file(partial, data);
    ktest::write_file(partial + ".ranges", format_resume_record(*record));

    serve_blob(HttpReply{});
    const uint64_t before = server->served("/blob/model");
    auto o = download(cache);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_NE(o.out.find("[kelvamoor] Продолжаю model.safetensors с 6 MB"), std::string::npos) << o.out;
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), data);
    EXPECT_EQ(server->served("/blob/model") - before, 1u);
    EXPECT_EQ(tree(repo), std::vector<std::string>{"model.safetensors"});
}

TEST_F(HubDownload, TransientFailuresAreRetriedWithAWarningEach) {
    const std::string body = ktest::patterned(300 * 1024, 3);
    struct Case {
        std::string name;
        std::vector<HttpReply> first;  // replies before a good one
        uint64_t served;               // body bytes the file costs in all
    } cases[] = {
        {"503 then 429", {{.status = 503, .headers = {{"Retry-After", "0"}}}, {.status = 429}}, body.size()},
        {"500, 502, 504, 408", {{.status = 500}, {.status = 502}, {.status = 504}, {.status = 408}}, body.size()},
        {"cut twice", {{.body = body, .drop_after = 1000}, {.body = body, .drop_after = 5000}}, body.size()},
    };
    start();
    serve_listing({"config.json"});
    for (const auto& c : cases) {
        ktest::TempDir dir;
        std::atomic<size_t> calls{0};
        handler = [&](const HttpRequest& r) -> std::optional<HttpReply> {
            if (r.target != kFiles + "config.json") return std::nullopt;
            const size_t k = calls++;
            return k < c.first.size() ? c.first[k] : HttpReply{.body = body};
        };
        const uint64_t before = server->served(kFiles + "config.json");
        testing::internal::CaptureStderr();
        auto o = download(dir.path());
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(o.result) << c.name << ": " << error_text(o.result.error());
        EXPECT_EQ(ktest::read_file(dir / "org--model/config.json"), body) << c.name;
        EXPECT_EQ(calls, c.first.size() + 1) << c.name;
        EXPECT_EQ(count_of(err, "[kelvamoor] Предупреждение: config.json: "), c.first.size()) << c.name << err;
        EXPECT_EQ(count_of(err, "\n"), c.first.size()) << c.name << err;
        EXPECT_EQ(server->served(kFiles + "config.json") - before, c.served) << c.name;
    }

    // Persistent failures end the run with the message they always had:
    // a transient one after six attempts, a final one at once.
    struct Final {
        int status;
        size_t attempts;
    } finals[] = {{500, 6}, {404, 1}, {403, 1}, {401, 1}};
    for (const auto& f : finals) {
        ktest::TempDir dir;
        std::atomic<size_t> calls{0};
        handler = [&](const HttpRequest& r) -> std::optional<HttpReply> {
            if (r.target != kFiles + "config.json") return std::nullopt;
            ++calls;
            return HttpReply{.status = f.status, .body = "no"};
        };
        testing::internal::CaptureStderr();
        auto o = download(dir.path());
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(o.result);
        EXPECT_EQ(error_text(o.result.error()), server->url() + kFiles + "config.json: status code " + std::to_string(f.status));
        EXPECT_EQ(calls, f.attempts) << f.status;
        EXPECT_EQ(tree(dir / "org--model"), std::vector<std::string>{});
    }
}

TEST_F(HubDownload, NewUserMends) {
    start();
    // Names that cannot stand in a URL as they are.
    serve_listing({"notes 1.txt", "a#b?.json", "100%.json", "ünï.json", "sub dir/x.json"});
    for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
             {"notes 1.txt", "notes%201.txt"},
             {"a#b?.json", "a%23b%3F.json"},
             {"100%.json", "100%25.json"},
             {"ünï.json", "%C3%BCn%C3%AF.json"},
             {"sub dir/x.json", "sub%20dir/x.json"}}) {
        routes[kFiles + target] = HttpReply{.body = "body of " + name};
    }
    auto o = download(cache);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_EQ(ktest::read_file(repo + "/notes 1.txt"), "body of notes 1.txt");
    EXPECT_EQ(ktest::read_file(repo + "/a#b?.json"), "body of a#b?.json");
    EXPECT_EQ(ktest::read_file(repo + "/ünï.json"), "body of ünï.json");
    EXPECT_EQ(ktest::read_file(repo + "/sub dir/x.json"), "body of sub dir/x.json");

    // A folder where the file should go: refused before any byte is fetched.
    {
        ktest::TempDir dir;
        serve_listing({"config.json"});
        serve_file("config.json", std::string(100000, 'c'));
        ktest::make_dirs(dir / "org--model/config.json/inner");
        auto r = download(dir.path());
        ASSERT_FALSE(r.result);
        EXPECT_EQ(error_text(r.result.error()), "Is a directory (os error 21)");
        EXPECT_EQ(server->served(kFiles + "config.json"), 0u);
    }

    // A token that would add header lines is never sent.
    {
        ktest::TempDir dir;
        set_env("HF_TOKEN", "t\r\nX-Injected: yes");
        const size_t before = server->requests().size();
        auto r = download(dir.path());
        set_env("HF_TOKEN", std::nullopt);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(error_text(r.result.error()).find("X-Injected"), std::string::npos);
        EXPECT_NE(error_text(r.result.error()).find("HF_TOKEN"), std::string::npos) << error_text(r.result.error());
        EXPECT_EQ(server->requests().size(), before);
    }

    // A Content-Length that is no number: the body is kept whole, as a
    // reply of unknown size.
    for (const char* length : {"5abc", "0x5", "-1", "abc", ""}) {
        ktest::TempDir dir;
        serve_listing({"config.json"});
        routes[kFiles + "config.json"] =
            HttpReply{.headers = {{"Content-Length", length}}, .body = "hello world", .send_length = false};
        auto r = download(dir.path());
        ASSERT_TRUE(r.result) << length << ": " << error_text(r.result.error());
        EXPECT_EQ(ktest::read_file(dir / "org--model/config.json"), "hello world") << length;
        EXPECT_EQ(r.out, "[kelvamoor] Скачивание config.json...\n") << length;
    }
}

TEST_F(HubDownload, ListedNamesAreTakenAsACopyOfTheRepositoryWouldBe) {
    start();
    // A name listed twice is fetched once: the second time it is there.
    serve_listing({"config.json", "config.json"});
    serve_file("config.json", "{}");
    auto twice = download(cache);
    ASSERT_TRUE(twice.result) << error_text(twice.result.error());
    EXPECT_EQ(twice.out,
              "[kelvamoor] Скачивание config.json...\n"
              "\r[kelvamoor]   config.json: 100% (0MB/0MB)\n"
              "[kelvamoor] Уже скачано: config.json\n");
    EXPECT_EQ(server->targets(), (std::vector<std::string>{"/api/models/org/model", kFiles + "config.json"}));

    // A name with a "." segment is asked for as it is listed.
    {
        ktest::TempDir dir;
        serve_listing({"./dot.json", "sub/./x.json"});
        serve_file("./dot.json", "dot");
        serve_file("sub/./x.json", "x");
        auto dots = download(dir.path());
        ASSERT_TRUE(dots.result) << error_text(dots.result.error());
        EXPECT_EQ(ktest::read_file(dir / "org--model/dot.json"), "dot");
        EXPECT_EQ(ktest::read_file(dir / "org--model/sub/x.json"), "x");
    }

    // A file named like a folder another listed file goes in, before or
    // after it: the one listed first takes its place, the other fails as
    // the system says.
    const struct {
        std::vector<std::string> names;
        std::string error;
        std::vector<std::string> left;
    } clashes[] = {
        {{"a.json", "a.json/b.json"}, "Not a directory (os error 20)", {"a.json"}},
        {{"a.json/b.json", "a.json"}, "Is a directory (os error 21)", {"a.json/b.json"}},
    };
    // The first is large and hashed, so that it is still being checked
    // when the second comes up.
    const std::string a = ktest::patterned(8 * kMiB, 4);
    for (const auto& c : clashes) {
        ktest::TempDir dir;
        serve_listing(c.names);
        routes[kFiles + "a.json"] = HttpReply{.headers = {{"ETag", "\"" + ktest::sha256_hex(a) + "\""}}, .body = a};
        serve_file("a.json/b.json", "b");
        auto r = download(dir.path());
        ASSERT_FALSE(r.result) << c.names[0];
        EXPECT_EQ(error_text(r.result.error()), c.error);
        EXPECT_EQ(tree(dir / "org--model"), c.left);
        if (c.left[0] == "a.json") {
            EXPECT_TRUE(ktest::read_file(dir / "org--model/a.json") == a);
        }
    }
}

TEST_F(HubDownload, CredentialsInTheEndpointGoToItsOwnUrlsAlone) {
    start();
    const std::string port = server->url().substr(server->url().rfind(':'));
    set_env("HF_ENDPOINT", "http://user:s3cret@127.0.0.1" + port);
    serve_listing({"config.json", "model.safetensors"});
    // Redirects to the same host and port: by path, and by full URL.
    routes[kFiles + "config.json"] = HttpReply{.status = 302, .headers = {{"Location", "/blob/config"}}};
    routes[kFiles + "model.safetensors"] =
        HttpReply{.status = 302, .headers = {{"Location", "http://127.0.0.1" + port + "/blob/model"}}};
    routes["/blob/config"] = HttpReply{.body = "{}"};
    routes["/blob/model"] = HttpReply{.body = "weights"};
    auto o = download(cache);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_EQ(ktest::read_file(repo + "/model.safetensors"), "weights");
    size_t own = 0, redirected = 0;
    for (const auto& r : server->requests()) {
        if (r.target.starts_with("/blob/")) {
            ++redirected;
            EXPECT_EQ(r.header("Authorization"), std::nullopt) << r.target;
        } else {
            ++own;
            EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjpzM2NyZXQ=") << r.target;
        }
    }
    EXPECT_EQ(own, 3u);
    EXPECT_EQ(redirected, 2u);
}

TEST_F(HubDownload, OfflineUsesTheCacheWithoutAnyRequest) {
    start();
    set_env("HF_HUB_OFFLINE", "1");
    ktest::make_dirs(repo);
    ktest::write_file(repo + "/config.json", "{}");
    auto o = download(cache);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_EQ(*o.result, repo);

    ktest::TempDir empty;
    auto missing = download(empty.path());
    ASSERT_FALSE(missing.result);
    EXPECT_NE(error_text(missing.result.error()).find(empty / "org--model"), std::string::npos)
        << error_text(missing.result.error());
    EXPECT_EQ(server->requests().size(), 0u);
}

TEST_F(HubDownload, WeightFilesLeftOnTheHubAreNamedNotFetched) {
    start();
    serve_listing({"config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
                   "model.safetensors.index.json", "sub/extra.SafeTensors"});
    serve_file("config.json", "{}");
    serve_file("model.safetensors.index.json", "{}");
    ktest::make_dirs(repo);
    ktest::write_file(repo + "/model-00002-of-00002.safetensors", "complete");

    testing::internal::CaptureStdout();
    auto r = prepare_repo("org/model", hub_settings(cache), WeightFiles::LeaveRemote, reporter);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_EQ(out,
              "[kelvamoor] Скачивание config.json...\n"
              "\r[kelvamoor]   config.json: 100% (0MB/0MB)\n"
              "[kelvamoor] Читаю по сети при конвертации, без записи на диск: model-00001-of-00002.safetensors\n"
              "[kelvamoor] Уже скачано: model-00002-of-00002.safetensors\n"
              "[kelvamoor] Скачивание model.safetensors.index.json...\n"
              "\r[kelvamoor]   model.safetensors.index.json: 100% (0MB/0MB)\n"
              "[kelvamoor] Читаю по сети при конвертации, без записи на диск: sub/extra.SafeTensors\n");
    EXPECT_EQ(r->folder, repo);
    EXPECT_FALSE(r->offline);
    ASSERT_EQ(r->remote.size(), 2u);
    EXPECT_EQ(r->remote[0].url, server->url() + kFiles + "model-00001-of-00002.safetensors");
    EXPECT_EQ(r->remote[0].name, "model-00001-of-00002.safetensors");
    EXPECT_EQ(r->remote[1].name, "sub/extra.SafeTensors");
    EXPECT_EQ(listing_then_sorted(server->targets()),
              listing_then_sorted({"/api/models/org/model", kFiles + "config.json", kFiles + "model.safetensors.index.json"}));
    EXPECT_EQ(tree(repo), (std::vector<std::string>{"config.json", "model-00002-of-00002.safetensors",
                                                    "model.safetensors.index.json"}));
    EXPECT_FALSE(ktest::path_exists(repo + "/sub"));

    // Offline: the cache as it is, nothing asked.
    set_env("HF_HUB_OFFLINE", "1");
    auto offline = prepare_repo("org/model", hub_settings(cache), WeightFiles::LeaveRemote, reporter);
    ASSERT_TRUE(offline) << error_text(offline.error());
    EXPECT_TRUE(offline->offline);
    EXPECT_TRUE(offline->remote.empty());
    EXPECT_EQ(server->requests().size(), 3u);
}

namespace {

// Takes ranges into a buffer the size of the file, and keeps what the
// file's first reply described.
class MemorySink : public FileSink {
public:
    explicit MemorySink(size_t size) : bytes(size, '\0') {}
    // Notes what the first reply said about the file and asks for byte 0 alone, since {0, 1}
    // leaves out its end. That is enough for a run whose purpose is to find out where the file is.
    Result<std::vector<ByteRange>> plan(const RemoteFile& r, uint64_t, bool) override {
        remote = r;
        return std::vector<ByteRange>{{0, 1}};
    }
    Status write_at(uint64_t offset, std::span<const uint8_t> piece) override {
        // A piece may end exactly at the end of the buffer. The buffer never grows, so one that
        // reaches further is refused instead of written.
        if (offset + piece.size() > bytes.size()) return fail("beyond the file");
        std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        return {};
    }
    std::string bytes;
    RemoteFile remote;
};

}  // namespace

TEST_F(HubLargeFile, EngineResolvesOnceThenFetchesChosenRanges) {
    serve_blob(HttpReply{.headers = {{"ETag", "\"cdn-etag\""}}});
    const HubFile file{server->url() + kFiles + "model.safetensors", "hf_s3cret", "model.safetensors"};
    const TransferOptions options = hub_settings(std::nullopt).transfer;
    // The first byte through the Hub tells where the file is.
    MemorySink first(data.size());
    FileRequest resolve{.hub = file, .first = ByteRange{0, 1}, .parallel = false};
    auto link = resolve.link;
    {
        TransferScheduler scheduler(options, reporter);
        ASSERT_TRUE(scheduler.wait(scheduler.add(resolve, first)));
    }
    EXPECT_TRUE(first.remote.range.has_value());
    EXPECT_EQ(link->url, cdn + "/blob/model?X-Amz-Signature=sig1&Expires=99");
    EXPECT_TRUE(link->redirected);
    EXPECT_EQ(link->size, data.size());
    ASSERT_TRUE(link->sha256);
    EXPECT_EQ(to_hex(*link->sha256), ktest::sha256_hex(data));

    const std::vector<ByteRange> wanted{{0, 8}, {kMiB, 5 * kMiB + 3}, {data.size() - 1, data.size()}};
    MemorySink sink(data.size());
    {
        TransferScheduler scheduler(options, reporter);
        ASSERT_TRUE(scheduler.wait(scheduler.add(FileRequest{.hub = file, .link = link, .wanted = wanted}, sink)));
    }
    std::string want(data.size(), '\0');
    for (const auto& r : wanted) want.replace(r.begin, r.size(), data, r.begin, r.size());
    EXPECT_EQ(sink.bytes, want);
    EXPECT_EQ(blob_requests(), server->requests().size() - 1);  // all but the resolution's first hop

    // Over one connection each range is one request, however large.
    TransferOptions one = options;
    one.connections = 1;
    const size_t before = blob_requests();
    MemorySink again(data.size());
    {
        TransferScheduler scheduler(one, reporter);
        ASSERT_TRUE(scheduler.wait(scheduler.add(FileRequest{.hub = file, .link = link, .wanted = wanted}, again)));
    }
    EXPECT_EQ(again.bytes, want);
    EXPECT_EQ(blob_requests(), before + wanted.size());
}

TEST_F(HubLargeFile, EngineStopsAtOnceWhenItsOwnerCallsItOff) {
    // Without the call-off each case would take a minute or more: a body
    // paced to 64 KiB/s, or a server that answers 503 with retries a
    // minute apart.
    set_env("KELVAMOOR_HF_BACKOFF_MS", "60000");
    serve_blob(HttpReply{});
    const HubFile file{server->url() + kFiles + "model.safetensors", "hf_s3cret", "model.safetensors"};
    MemorySink first(data.size());
    FileRequest resolve{.hub = file, .first = ByteRange{0, 1}, .parallel = false};
    auto link = resolve.link;
    {
        TransferScheduler scheduler(hub_settings(std::nullopt).transfer, reporter);
        ASSERT_TRUE(scheduler.wait(scheduler.add(resolve, first)));
    }
    for (const HttpReply& blob : {HttpReply{.body = data, .rate = 64 * 1024}, HttpReply{.status = 503}}) {
        routes["/blob/model"] = blob;
        server->wait_idle();
        const size_t before = server->requests().size();
        const uint64_t served_before = server->served("/blob/model");
        MemorySink sink(data.size());
        TransferScheduler scheduler(hub_settings(std::nullopt).transfer, reporter);
        const auto id = scheduler.add(FileRequest{.hub = file, .link = link, .wanted = {{0, data.size()}}}, sink);
        std::thread owner([&] {
            while (server->requests().size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            scheduler.cancel(id);
        });
        auto st = scheduler.wait(id);
        owner.join();
        ASSERT_FALSE(st) << blob.status;
        EXPECT_EQ(error_text(st.error()), "Скачивание model.safetensors прервано");
        ASSERT_TRUE(hub_error_of(st.error()));
        EXPECT_EQ(hub_error_of(st.error())->fault, HubFault::Interrupted);
        server->wait_idle();
        EXPECT_LT(server->served("/blob/model") - served_before, data.size() / 4);
    }
}

TEST_F(HubDownload, PipeUnderThePartialRecordsNameIsNoRecord) {
    start();
    serve_listing({"config.json"});
    serve_file("config.json", "{}");
    ktest::make_dirs(repo);
    const std::string record = repo + "/.config.json.kelvamoor-partial.ranges";
    ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
    // A run that waits for the pipe's writer gets one after 20 s, and fails
    // here instead of hanging.
    std::atomic<bool> done{false}, writer_needed{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done) return;
        writer_needed = true;
        if (const int fd = ::open(record.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    });
    auto o = download(cache);
    done = true;
    writer.join();
    EXPECT_FALSE(writer_needed);
    ASSERT_TRUE(o.result) << error_text(o.result.error());
    EXPECT_EQ(ktest::read_file(repo + "/config.json"), "{}");
}
