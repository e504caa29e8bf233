/*
 * Turns the command line and environment variables into one Settings value. read_settings drives
 * the rest, and lookups go through the Environment it is given, so a caller may pass
 * process_environment or its own function. An unusable value leaves the default in place, either
 * silently (number_in, switch_set) or with an entry in a list of IgnoredSetting (said_switch,
 * profile_setting, knob). Order matters in read_settings: the profile decides two later switches,
 * and the stream settings copy the finished hub settings.
 */
#include "main/settings.h"

#include <cstdlib>

#include "common/text.h"
#include "simd/level.h"

namespace kelvamoor {

namespace {

// A decimal number (an optional "+", then digits) within [low, high].
std::optional<unsigned long long> number_in(const std::optional<std::string>& value, unsigned long long low,
                                            unsigned long long high) {
    unsigned long long n = 0;
    // Unset, unparsable and out of range all give the same empty result, so a caller that must
    // tell unset from unusable checks the value first, as knob does.
    if (!value || !parse_plain_u64(*value, n) || n < low || n > high) return std::nullopt;
    return n;
}

// A word that is neither on nor off counts as off here and leaves no record, unlike in
// said_switch.
bool switch_set(const Environment& env, std::string_view name) {
    auto v = env(name);
    return v && switch_is_on(*v);
}

// The words a switch takes, the first being the default: off.
constexpr std::string_view kSwitchWords[] = {"0", "1", "true", "yes", "on", "false", "no", "off"};
// The profiles by their words, the first being the default.
constexpr std::pair<std::string_view, Profile> kProfiles[] = {{"spec", Profile::Exact}, {"engine", Profile::Engine}};

// A switch that is said when set to something that is neither on nor off.
bool said_switch(const Environment& env, std::string_view name, std::vector<IgnoredSetting>& ignored) {
    const auto v = env(name);
    if (!v) return false;
    if (switch_is_on(*v)) return true;
    // An empty value counts as off, so it is not recorded; "2" is neither on nor off, so it is
    // recorded and the switch stays off.
    if (!switch_is_off(*v)) {
        ignored.push_back({.name = std::string(name), .value = *v, .words = {std::begin(kSwitchWords), std::end(kSwitchWords)},
                           .kept_word = kSwitchWords[0]});
    }
    return false;
}

// Matching ignores letter case, so "ENGINE" selects Profile::Engine. An unknown word such as
// "fast" passes through the whole loop, which has by then collected both words for the record. The
// views point at string literals, so they stay valid after the return.
Profile profile_setting(const Environment& env, std::vector<IgnoredSetting>& ignored) {
    const auto v = env("KELVAMOOR_PROFILE");
    if (!v) return Profile::Exact;
    const std::string lower = unicode_lower(*v);
    std::vector<std::string_view> words;
    for (const auto& [word, profile] : kProfiles) {
        if (lower == word) return profile;
        words.push_back(word);
    }
    // The record keeps the value as it was set, not its lowered form. kProfiles[0] must stay the
    // entry for Profile::Exact, or the word reported would differ from the profile returned.
    ignored.push_back({.name = "KELVAMOOR_PROFILE", .value = *v, .words = std::move(words), .kept_word = kProfiles[0].first});
    return Profile::Exact;
}

#ifdef KELVAMOOR_HUB
// A number of a knob that is said when set to anything else: it keeps
// `kept`, and the value goes to `ignored`.
unsigned long long knob(const Environment& env, std::string_view name, unsigned long long low,
                        unsigned long long high, unsigned long long kept, std::vector<IgnoredSetting>& ignored) {
    const auto value = env(name);
    if (!value) return kept;
    if (auto n = number_in(value, low, high)) return *n;
    // Leaves `words` empty, since this variable takes numbers. With the range 0 to 86400, a value
    // of 90000 lands here and `kept` is returned.
    ignored.push_back({std::string(name), *value, low, high, kept});
    return kept;
}

TransferOptions transfer_options(const Environment& env, std::vector<IgnoredSetting>& ignored) {
    TransferOptions o;
    // Each field's own default is passed as `kept`, so the defaults are stated only in
    // TransferOptions.
    o.connections = static_cast<unsigned>(knob(env, "KELVAMOOR_HF_CONNECTIONS", 1, kMaxConnections, o.connections, ignored));
    o.stall_seconds = static_cast<long>(
        knob(env, "KELVAMOOR_HF_STALL_S", 0, 86400, static_cast<unsigned long long>(o.stall_seconds), ignored));
    o.backoff_base = std::chrono::milliseconds(
        knob(env, "KELVAMOOR_HF_BACKOFF_MS", 0, 60000, static_cast<unsigned long long>(o.backoff_base.count()), ignored));
    // The range spans the whole type, so only text that does not parse is recorded.
    o.parallel_min = knob(env, "KELVAMOOR_HF_PARALLEL_MIN", 0, ~0ULL, o.parallel_min, ignored);
    // The usual convention of TLS tools.
    for (std::string_view name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        // The first non-empty variable wins; an empty SSL_CERT_FILE does not stop CURL_CA_BUNDLE
        // from being used.
        if (auto v = env(name); v && !v->empty()) {
            o.ca_bundle = std::move(*v);
            break;
        }
    }
    return o;
}

HubSettings hub_settings(const CliOptions& cli, const Environment& env, std::vector<IgnoredSetting>& ignored) {
    HubSettings h;
    if (auto v = env("HF_ENDPOINT"); v && !v->empty()) {
        while (!v->empty() && v->back() == '/') v->pop_back();
        h.base_url = std::move(*v);
    }
    // A token that is not UTF-8 is no token.
    if (auto v = env("HF_TOKEN"); v && is_valid_utf8(*v)) h.token = std::move(*v);
    h.offline = switch_set(env, "HF_HUB_OFFLINE");
    const auto home = env("HOME");
    // A null pointer stands for an unset HOME; otherwise it points into `home`, which outlives the
    // call.
    h.cache_root = cache_root(cli.cache_dir, home ? home->c_str() : nullptr);
    h.transfer = transfer_options(env, ignored);
    return h;
}
#endif

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string_view profile_word(Profile profile) {
    for (const auto& [word, p] : kProfiles) {
        if (p == profile) return word;
    }
    // A profile without an entry in kProfiles gives an empty view.
    return {};
}

// Not the opposite of switch_is_off: for a value such as "2" both return false.
bool switch_is_on(std::string_view value) {
    const std::string lower = unicode_lower(value);
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

bool switch_is_off(std::string_view value) {
    const std::string lower = unicode_lower(value);
    return lower.empty() || lower == "0" || lower == "false" || lower == "no" || lower == "off";
}

Settings read_settings(const CliOptions& cli, QuantType quant, const Environment& env) {
    Settings s;
    s.cli = cli;
    s.quant = quant;
    // An unusable count is not recorded: 2000 gives 0, just as an unset variable does.
    s.encode.threads = static_cast<unsigned>(number_in(env("KELVAMOOR_THREADS"), 0, 1024).value_or(0));
    const auto simd = env("KELVAMOOR_SIMD");
    s.encode.level = choose_simd_level(simd ? std::optional<std::string_view>(*simd) : std::nullopt);
    if (auto v = env("TMPDIR"); v && !v->empty()) s.temp_dirs.push_back(std::move(*v));
    // Added even when TMPDIR is set, so the list is never empty and TMPDIR keeps first place.
    s.temp_dirs.emplace_back("/tmp");
    s.stream_weights = said_switch(env, "KELVAMOOR_HF_STREAM", s.ignored_hub);
    s.profile = profile_setting(env, s.ignored);
    const bool engine = s.profile == Profile::Engine;
    // The engine profile wins over the variable, which is then not even looked up: setting it to
    // "0" does not turn the option off. The same holds for the next switch.
    s.llama_rope_pairs = engine || switch_set(env, "KELVAMOOR_LLAMA_ROPE");
    s.kquants = engine || switch_set(env, "KELVAMOOR_KQUANTS");
#ifdef KELVAMOOR_HUB
    s.hub = hub_settings(cli, env, s.ignored_hub);
    s.hub.profile = s.profile;
    // Copied rather than read again, so an unusable transfer knob is recorded once.
    s.stream.transfer = s.hub.transfer;
    s.stream.window = knob(env, "KELVAMOOR_HF_STREAM_WINDOW", kMinStreamWindow, ~0ULL, s.stream.window, s.ignored_hub);
#endif
    return s;
}

}  // namespace kelvamoor
