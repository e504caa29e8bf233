// Everything a run is told from outside, read once: the command line and
// the environment variables, turned into the plain settings each module
// takes. A value that cannot be used (not a number, out of range) leaves
// the default in place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "main/cli.h"
#include "tensor_stream/tensor_stream.h"
#ifdef KELVAMOOR_HUB
#include "hf_downloader/hf_downloader.h"
#include "hub_stream/remote_shard.h"
#endif

namespace kelvamoor {

// An environment: the value of a variable, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
std::optional<std::string> process_environment(std::string_view name);

// A variable whose value could not be used: its default stays.
struct IgnoredSetting {
    std::string name;
    std::string value;
    unsigned long long low = 0, high = 0;  // the numbers it may hold
    unsigned long long kept = 0;           // the default in its place
    // A variable that takes words rather than numbers: the words, and the
    // one that stays in its place.
    std::vector<std::string_view> words = {};
    std::string_view kept_word = {};
};

struct Settings {
    CliOptions cli;
    QuantType quant = QuantType::F16;
    // KELVAMOOR_THREADS (up to 1024; 0 or unusable: one per core) and
    // KELVAMOOR_SIMD (a level this processor runs; otherwise the fastest).
    EncodeSettings encode;
    // Where the output is staged when not beside its target: TMPDIR when
    // set and not empty, then /tmp.
    std::vector<std::string> temp_dirs;
    // KELVAMOOR_HF_STREAM: with --hf, read the weights from the Hub while
    // converting.
    bool stream_weights = false;
    // KELVAMOOR_LLAMA_ROPE: llama files get their query and key rows in the
    // order of a rotary embedding that turns adjacent pairs.
    bool llama_rope_pairs = false;
    // KELVAMOOR_KQUANTS: the k-quant names write their recipes of
    // super-block types instead of the f16 file.
    bool kquants = false;
    // KELVAMOOR_PROFILE: the default's word or "engine", in any letter
    // case. The engine profile implies KELVAMOOR_KQUANTS and
    // KELVAMOOR_LLAMA_ROPE.
    Profile profile = Profile::Exact;
    // Variables of the conversion set to something unusable, to be said at
    // the start of every run.
    std::vector<IgnoredSetting> ignored;
#ifdef KELVAMOOR_HUB
    // HF_ENDPOINT, HF_TOKEN, HF_HUB_OFFLINE, the cache (--cache-dir, else
    // under HOME), SSL_CERT_FILE or CURL_CA_BUNDLE, and the transfer knobs
    // KELVAMOOR_HF_CONNECTIONS, _STALL_S, _BACKOFF_MS and _PARALLEL_MIN.
    HubSettings hub;
    // The same transfer knobs, and KELVAMOOR_HF_STREAM_WINDOW.
    StreamSettings stream;
#endif
    // The Hub's knobs (KELVAMOOR_HF_*) that were set to something unusable,
    // to be said when the Hub is used.
    std::vector<IgnoredSetting> ignored_hub;
};

// The settings of a run whose command line was scanned (and its output
// type resolved) with the variables of `env`.
Settings read_settings(const CliOptions& cli, QuantType quant, const Environment& env);

// The word KELVAMOOR_PROFILE takes for a profile (in any letter case);
// the first profile's is the default.
std::string_view profile_word(Profile profile);

// Whether a switch's value is on: "1", "true", "yes" or "on", in any
// letter case.
bool switch_is_on(std::string_view value);
// Whether it is off: "", "0", "false", "no" or "off", in any letter case.
bool switch_is_off(std::string_view value);

}  // namespace kelvamoor
