/*
 * Decides from plain values what happens after a failed request. decide_retry() first settles the
 * faults with rules of their own (final, changed, a range the file no longer has, a refused link),
 * then counts the rest against the allowed attempts and takes the wait from backoff_delay().
 * Nothing is stored here: the counts in the decision are for the caller to keep and pass in with
 * the next failure.
 */
#include "hf_downloader/retry_policy.h"

#include <algorithm>
#include <string>

#include <curl/curl.h>

#include "common/text.h"

namespace kelvamoor {

bool is_transient_status(long status) {
    switch (status) {
        case 408: case 429: case 500: case 502: case 503: case 504: return true;
        default: return false;
    }
}

bool is_transient_transport(int curl_code, bool reused_connection) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
            return reused_connection;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value, std::time_t now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    uint64_t secs = 0;
    if (parse_digits_u64(value, secs)) {
        // Capped at a day before the multiplication, so that a huge number of seconds cannot
        // overflow.
        return std::chrono::milliseconds(std::min<uint64_t>(secs, 86400) * 1000);
    }
    if (value.front() >= '0' && value.front() <= '9') return std::nullopt;  // a number, but not a plain one
    const std::string text(value);
    const std::time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    // A date already past means no wait, not a negative one.
    return std::chrono::milliseconds(when > now ? std::min<std::time_t>(when - now, 86400) * 1000 : 0);
}

std::chrono::milliseconds backoff_delay(int retry, std::chrono::milliseconds base,
                                        std::optional<std::chrono::milliseconds> retry_after) {
    if (retry_after) return std::min(*retry_after, kMaxRetryAfter);
    auto delay = base;
    // With a base of 1000 ms, retry 3 waits 4000 ms, and retry 7 reaches 64000 and is cut to
    // 60000. Stopping at the limit also keeps a high retry number from overflowing.
    for (int i = 1; i < retry && delay < kMaxRetryAfter; ++i) delay *= 2;
    return std::min(delay, kMaxRetryAfter);
}

namespace {

// A refused storage link: the Hub gives a new one.
bool refused_link(const FailureCase& c) {
    return c.on_storage && (c.status == 403 || c.status == 404 || c.status == 410);
}

}  // namespace

RetryDecision decide_retry(const FailureCase& c) {
    using Act = RetryDecision::Act;
    // The act starts as GiveUp, so an early return below gives up unless it has set another one.
    RetryDecision d{.failures = c.failures, .refusals = c.refusals, .restarts = c.restarts};
    Fault fault = c.fault;
    // A document made anew for every request is never continued.
    if (c.whole_only && (fault == Fault::Broke || fault == Fault::Mismatch)) fault = Fault::Restart;
    if (fault == Fault::Final || fault == Fault::Changed) return d;
    if (fault == Fault::Status) {
        if (c.opener && c.asked_range && c.status == 416) {
            // A partial file longer than the file is now: it starts over, at once.
            d.restarts = c.restarts + 1;
            if (d.restarts <= 2) d.act = Act::StartOver;
            return d;
        }
        // Refused links have a count of their own, which new bytes do not reset: with 6 attempts,
        // five refusals are renewed and the sixth ends the file.
        if (refused_link(c)) {
            d.refusals = c.refusals + 1;
            if (d.refusals < c.attempts) d.act = Act::Renew;
            return d;
        }
        if (!is_transient_status(c.status)) return d;
    }
    // Counted again whenever an attempt brought new bytes.
    d.failures = (c.progressed ? 0 : c.failures) + 1;
    // With 6 attempts the fifth failure in a row is still retried and the sixth gives up. An
    // attempt that brought new bytes makes this failure number 1 again.
    if (d.failures >= c.attempts) return d;
    d.act = fault == Fault::Restart ? Act::StartOver : Act::Again;
    d.delay = backoff_delay(d.failures, c.backoff_base, c.retry_after);
    d.warn = true;
    return d;
}

}  // namespace kelvamoor
