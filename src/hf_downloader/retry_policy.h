// Which failed requests are tried again, how, and how long to wait before:
// pure rules, no network.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

namespace kelvamoor {

// Longest wait a server's "Retry-After" may ask for.
inline constexpr std::chrono::milliseconds kMaxRetryAfter{60'000};

// 408, 429, 500, 502, 503 and 504: the server may well answer next time.
bool is_transient_status(long status);

// A transfer error of the HTTP client (a CURLcode) that a new connection
// may cure: refused, reset, cut short, no reply, or no byte for too long;
// and on a connection used before, a reply that is not HTTP (bytes an
// earlier reply left behind). Name-lookup and TLS failures are not among
// them.
bool is_transient_transport(int curl_code, bool reused_connection);

// "Retry-After" as a number of seconds or as an HTTP date (relative to
// `now`); nothing when it is neither.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value, std::time_t now);

// The wait before retry number `retry` (1 for the first): `base` doubled
// for every retry before it, or what the server asked for, never more than
// kMaxRetryAfter.
std::chrono::milliseconds backoff_delay(int retry, std::chrono::milliseconds base,
                                        std::optional<std::chrono::milliseconds> retry_after);

// What went wrong with one request.
enum class Fault {
    Broke,     // the connection broke off or stalled: goes on from its last byte
    Status,    // a status of 400 or more
    Mismatch,  // a reply that does not fit what was asked: asked again, none of it kept
    Changed,   // the file changed while it was being fetched
    Restart,   // the file must start over from nothing (a whole reply that was cut)
    Final,     // not worth another try
};

// Everything the retry decision looks at.
struct FailureCase {
    Fault fault = Fault::Final;
    long status = 0;                // with Fault::Status
    bool opener = false;            // the file's first request, before its reply planned the file
    bool asked_range = false;       // it asked for a range
    bool on_storage = false;        // it failed at a storage link, not at the Hub's own URL
    bool whole_only = false;        // the file starts over on any failure (a listing)
    int failures = 0;               // failures of these bytes before this one
    int refusals = 0;               // the file's storage links refused before
    bool progressed = false;        // this attempt brought bytes none before it had
    int restarts = 0;               // times the file started over for a partial that no longer fits
    int attempts = 6;               // attempts allowed
    std::optional<std::chrono::milliseconds> retry_after = {};  // what the server asked for
    std::chrono::milliseconds backoff_base{1000};
};

struct RetryDecision {
    enum class Act {
        GiveUp,     // the file fails with this error
        Again,      // the same bytes are asked again after `delay`
        Renew,      // asked again at once through the Hub, for a new storage link
                    // (a file's links are refused as many times as its attempts, in all)
        StartOver,  // the file starts over from nothing after `delay`
    };
    Act act = Act::GiveUp;
    int failures = 0;  // the failures to keep for these bytes
    int refusals = 0;  // the file's refused links to keep
    int restarts = 0;  // the file's restarts to keep
    std::chrono::milliseconds delay{0};
    bool warn = false;  // a retry the user is told of
};

RetryDecision decide_retry(const FailureCase& c);

}  // namespace kelvamoor
