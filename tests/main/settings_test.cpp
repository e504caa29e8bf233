// The settings a run reads from its environment: each variable's rule,
// and the default an unusable value leaves in place.
#include <gtest/gtest.h>

#include <map>

#include "main/settings.h"
#include "simd/level.h"

using namespace kelvamoor;

namespace {

// The letters a to z in upper case.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Stands in for the process environment with a map, so a test sees just the variables it names and
// nothing set on the machine. A name missing from the map gives nullopt, as an unset variable,
// while an empty value is passed on as set; several rules below depend on that difference. The two
// positionals are the same for all calls and overwrite any in cli.
Settings settings_with(const std::map<std::string, std::string>& vars, CliOptions cli = {}) {
    cli.positionals = {"src", "out.gguf"};
    return read_settings(cli, QuantType::F16, [&](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace

TEST(Settings, Defaults) {
    // HOME is unset too, which is why the cache root expected below is a relative path;
    // HubVariables checks the one under HOME.
    const Settings s = settings_with({});
    EXPECT_EQ(s.encode.threads, 0u);
    EXPECT_EQ(s.encode.level, best_simd_level());
    EXPECT_EQ(s.temp_dirs, std::vector<std::string>{"/tmp"});
    EXPECT_FALSE(s.stream_weights);
    EXPECT_FALSE(s.llama_rope_pairs);
    EXPECT_FALSE(s.kquants);
#ifdef KELVAMOOR_HUB
    EXPECT_EQ(s.hub.base_url, "https://huggingface.co");
    EXPECT_EQ(s.hub.token, std::nullopt);
    EXPECT_FALSE(s.hub.offline);
    EXPECT_EQ(s.hub.cache_root, "./.cache/kelvamoor/hf");
    EXPECT_EQ(s.hub.transfer.connections, 8u);
    EXPECT_EQ(s.hub.transfer.stall_seconds, 30);
    EXPECT_EQ(s.hub.transfer.backoff_base, std::chrono::milliseconds(1000));
    EXPECT_EQ(s.hub.transfer.parallel_min, uint64_t{64} << 20);
    EXPECT_EQ(s.hub.transfer.ca_bundle, std::nullopt);
    EXPECT_EQ(s.stream.window, uint64_t{192} << 20);
#endif
}

// Each row sets one variable and expects the other results to stay at their defaults. The thread
// limit is tested from both sides: "+1024" is taken as 1024, while 1025 and "2x" are refused whole
// and leave 0. A TMPDIR that is set goes first with /tmp kept behind it, and an empty one counts
// as unset.
TEST(Settings, LocalVariables) {
    struct Case {
        std::map<std::string, std::string> vars;
        unsigned threads;
        std::vector<std::string> temp_dirs;
        bool stream;
        bool rope = false;
    } cases[] = {
        {{{"KELVAMOOR_THREADS", "4"}}, 4, {"/tmp"}, false},
        {{{"KELVAMOOR_THREADS", "+1024"}}, 1024, {"/tmp"}, false},
        {{{"KELVAMOOR_THREADS", "1025"}}, 0, {"/tmp"}, false},
        {{{"KELVAMOOR_THREADS", "2x"}}, 0, {"/tmp"}, false},
        {{{"TMPDIR", ""}}, 0, {"/tmp"}, false},
        {{{"TMPDIR", "/var/tmp"}}, 0, {"/var/tmp", "/tmp"}, false},
        {{{"KELVAMOOR_HF_STREAM", "On"}}, 0, {"/tmp"}, true},
        {{{"KELVAMOOR_HF_STREAM", "2"}}, 0, {"/tmp"}, false},
        {{{"KELVAMOOR_LLAMA_ROPE", "yes"}}, 0, {"/tmp"}, false, true},
        {{{"KELVAMOOR_LLAMA_ROPE", "TRUE"}}, 0, {"/tmp"}, false, true},
        {{{"KELVAMOOR_LLAMA_ROPE", "0"}}, 0, {"/tmp"}, false, false},
    };
    for (const auto& c : cases) {
        const Settings s = settings_with(c.vars);
        EXPECT_EQ(s.encode.threads, c.threads) << c.vars.begin()->second;
        EXPECT_EQ(s.temp_dirs, c.temp_dirs) << c.vars.begin()->second;
        EXPECT_EQ(s.stream_weights, c.stream) << c.vars.begin()->second;
        EXPECT_EQ(s.llama_rope_pairs, c.rope) << c.vars.begin()->second;
    }
    for (const char* on : {"1", "true", "Yes", "ON"}) EXPECT_TRUE(settings_with({{"KELVAMOOR_KQUANTS", on}}).kquants);
    for (const char* off : {"", "0", "no", "2"}) EXPECT_FALSE(settings_with({{"KELVAMOOR_KQUANTS", off}}).kquants);
    // The level's name is matched in its exact case, unlike the switches: "Scalar" is not known
    // and the best level stays.
    EXPECT_EQ(settings_with({{"KELVAMOOR_SIMD", "scalar"}}).encode.level, SimdLevel::Scalar);
    EXPECT_EQ(settings_with({{"KELVAMOOR_SIMD", "Scalar"}}).encode.level, best_simd_level());
    for (const char* on : {"1", "true", "YES", "on"}) EXPECT_TRUE(switch_is_on(on)) << on;
    for (const char* off : {"", "0", "no", "off", " 1", "tru"}) EXPECT_FALSE(switch_is_on(off)) << off;
}

// The engine profile turns on both kquants and the rope pairs, and KELVAMOOR_KQUANTS=0 does not
// turn its part off again. The exact profile leaves each switch to its own variable. A profile
// value that is not one of the words, an empty one included, falls back to exact and is put in
// ignored; leaving the variable unset says nothing.
TEST(Settings, ProfileAndTheSwitchesItImplies) {
    // The word is taken from profile_word and not spelled out, so the checks below first make sure
    // it is not empty and not "engine"; otherwise the table's rows would not test two profiles.
    const std::string exact(profile_word(Profile::Exact));
    EXPECT_EQ(profile_word(Profile::Engine), "engine");
    EXPECT_FALSE(exact.empty());
    EXPECT_NE(exact, "engine");
    struct Case {
        std::map<std::string, std::string> vars;
        Profile profile;
        bool kquants, rope;
        bool said;  // the value is named in a warning
    } cases[] = {
        {{}, Profile::Exact, false, false, false},
        {{{"KELVAMOOR_PROFILE", exact}}, Profile::Exact, false, false, false},
        {{{"KELVAMOOR_PROFILE", "ENGINE"}}, Profile::Engine, true, true, false},
        {{{"KELVAMOOR_PROFILE", "Engine"}, {"KELVAMOOR_KQUANTS", "0"}}, Profile::Engine, true, true, false},
        {{{"KELVAMOOR_PROFILE", upper(exact)}, {"KELVAMOOR_KQUANTS", "1"}}, Profile::Exact, true, false, false},
        {{{"KELVAMOOR_PROFILE", "llama"}, {"KELVAMOOR_LLAMA_ROPE", "on"}}, Profile::Exact, false, true, true},
        {{{"KELVAMOOR_PROFILE", ""}}, Profile::Exact, false, false, true},
        {{{"KELVAMOOR_PROFILE", " engine"}}, Profile::Exact, false, false, true},
    };
    for (const auto& c : cases) {
        const Settings s = settings_with(c.vars);
        // The first row has no variables, so begin() may not be dereferenced there. In rows with
        // two, the map sorts KELVAMOOR_PROFILE last, and the label is the other variable's value.
        const std::string what = c.vars.empty() ? "" : c.vars.begin()->second;
        EXPECT_EQ(s.profile, c.profile) << what;
        EXPECT_EQ(s.kquants, c.kquants) << what;
        EXPECT_EQ(s.llama_rope_pairs, c.rope) << what;
#ifdef KELVAMOOR_HUB
        EXPECT_EQ(s.hub.profile, c.profile) << what;  // which files the Hub download selects
#endif
        ASSERT_EQ(s.ignored.size(), c.said ? 1u : 0u) << what;
        if (c.said) {
            EXPECT_EQ(s.ignored[0].name, "KELVAMOOR_PROFILE");
            EXPECT_EQ(s.ignored[0].kept_word, exact);
            EXPECT_EQ(s.ignored[0].words, (std::vector<std::string_view>{exact, "engine"}));
        }
        EXPECT_TRUE(s.ignored_hub.empty());  // said at every run, not only with --hf
    }
}

#ifdef KELVAMOOR_HUB
TEST(Settings, HubVariables) {
    struct Endpoint {
        // nullopt leaves HF_ENDPOINT unset and "" sets it to nothing; both give the default
        // address. A trailing slash is cut off, while a path such as /hub stays.
        std::optional<std::string> env;
        const char* url;
    } endpoints[] = {
        {std::nullopt, "https://huggingface.co"},
        {"", "https://huggingface.co"},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
        {"https://mirror.example/hub", "https://mirror.example/hub"},
    };
    for (const auto& c : endpoints) {
        std::map<std::string, std::string> vars;
        if (c.env) vars["HF_ENDPOINT"] = *c.env;
        EXPECT_EQ(settings_with(vars).hub.base_url, c.url);
    }

    // An empty token is kept as an empty string and is not the same as no token, unlike
    // HF_ENDPOINT, where empty means the default.
    EXPECT_EQ(settings_with({{"HF_TOKEN", ""}}).hub.token, "");
    EXPECT_EQ(settings_with({{"HF_TOKEN", "hf_x"}}).hub.token, "hf_x");
    EXPECT_EQ(settings_with({{"HF_TOKEN", "\xff"}}).hub.token, std::nullopt);  // not UTF-8: no token
    EXPECT_TRUE(settings_with({{"HF_HUB_OFFLINE", "TRUE"}}).hub.offline);
    EXPECT_FALSE(settings_with({{"HF_HUB_OFFLINE", "offline"}}).hub.offline);

    CliOptions with_dir;
    with_dir.cache_dir = "/c";
    EXPECT_EQ(settings_with({{"HOME", "/home/u"}}).hub.cache_root, "/home/u/.cache/kelvamoor/hf");
    // The command line's cache directory is used as it is, with nothing appended, and wins over
    // HOME.
    EXPECT_EQ(settings_with({{"HOME", "/home/u"}}, with_dir).hub.cache_root, "/c");

    EXPECT_EQ(settings_with({{"SSL_CERT_FILE", "/a"}, {"CURL_CA_BUNDLE", "/b"}}).hub.transfer.ca_bundle, "/a");
    // SSL_CERT_FILE comes before CURL_CA_BUNDLE, but an empty value is passed over as if unset.
    EXPECT_EQ(settings_with({{"SSL_CERT_FILE", ""}, {"CURL_CA_BUNDLE", "/b"}}).hub.transfer.ca_bundle, "/b");
    EXPECT_EQ(settings_with({{"CURL_CA_BUNDLE", ""}}).hub.transfer.ca_bundle, std::nullopt);

    // Most values sit at or just past a limit: 64 connections are taken and 65 leave 8, 4096 is
    // accepted as a window and 4095 leaves 192 MiB. Zero is a usable stall time and parallel
    // minimum but not a usable number of connections.
    struct Knob {
        const char* name;
        const char* value;
        uint64_t got;  // connections, stall, backoff, parallel min or window, whichever the name says
    } knobs[] = {
        {"KELVAMOOR_HF_CONNECTIONS", "1", 1},      {"KELVAMOOR_HF_CONNECTIONS", "64", 64},
        {"KELVAMOOR_HF_CONNECTIONS", "0", 8},      {"KELVAMOOR_HF_CONNECTIONS", "65", 8},
        {"KELVAMOOR_HF_STALL_S", "0", 0},          {"KELVAMOOR_HF_STALL_S", "86401", 30},
        {"KELVAMOOR_HF_BACKOFF_MS", "5", 5},       {"KELVAMOOR_HF_BACKOFF_MS", "60001", 1000},
        {"KELVAMOOR_HF_PARALLEL_MIN", "0", 0},     {"KELVAMOOR_HF_PARALLEL_MIN", "-1", uint64_t{64} << 20},
        {"KELVAMOOR_HF_STREAM_WINDOW", "4096", 4096}, {"KELVAMOOR_HF_STREAM_WINDOW", "4095", uint64_t{192} << 20},
    };
    // A stream switch that is neither on nor off is said, and stays off.
    for (const char* off : {"", "0", "Off", "no", "false"}) {
        EXPECT_TRUE(settings_with({{"KELVAMOOR_HF_STREAM", off}}).ignored_hub.empty()) << off;
    }
    const Settings two = settings_with({{"KELVAMOOR_HF_STREAM", "2"}});
    EXPECT_FALSE(two.stream_weights);
    ASSERT_EQ(two.ignored_hub.size(), 1u);
    EXPECT_EQ(two.ignored_hub[0].name, "KELVAMOOR_HF_STREAM");
    EXPECT_EQ(two.ignored_hub[0].kept_word, "0");

    // A value that cannot be used is kept to be said, with the default that stays.
    const Settings bad = settings_with({{"KELVAMOOR_HF_CONNECTIONS", "eight"}, {"KELVAMOOR_HF_STALL_S", "5"}});
    ASSERT_EQ(bad.ignored_hub.size(), 1u);
    EXPECT_EQ(bad.ignored_hub[0].name, "KELVAMOOR_HF_CONNECTIONS");
    EXPECT_EQ(bad.ignored_hub[0].value, "eight");
    EXPECT_EQ(bad.ignored_hub[0].kept, 8u);
    for (const auto& k : knobs) {
        const Settings s = settings_with({{k.name, k.value}});
        const std::string name = k.name;
        const TransferOptions& t = s.hub.transfer;
        uint64_t got = name.ends_with("CONNECTIONS") ? t.connections
                       : name.ends_with("STALL_S")   ? static_cast<uint64_t>(t.stall_seconds)
                       : name.ends_with("BACKOFF_MS") ? static_cast<uint64_t>(t.backoff_base.count())
                       : name.ends_with("PARALLEL_MIN") ? t.parallel_min
                                                        : s.stream.window;
        EXPECT_EQ(got, k.got) << k.name << "=" << k.value;
        // A value that was taken equals the result, so equality means no warning: "64" gives 64
        // and none, "65" gives 8 and one. stoull turns "-1" into the largest 64-bit number, which
        // also differs from the default. A new row whose unusable value equals its default would
        // break this rule.
        EXPECT_EQ(s.ignored_hub.size(), got == std::stoull(k.value) ? 0u : 1u) << k.name << "=" << k.value;
        EXPECT_EQ(s.stream.transfer.connections, t.connections);  // streaming uses the same transfers
    }
}
#endif
