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
        return std::chrono::milliseconds(std::min<uint64_t>(secs, 86400) * 1000);
    }
    if (value.front() >= '0' && value.front() <= '9') return std::nullopt;  // a number, but not a plain one
    const std::string text(value);
    const std::time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    return std::chrono::milliseconds(when > now ? std::min<std::time_t>(when - now, 86400) * 1000 : 0);
}

std::chrono::milliseconds backoff_delay(int retry, std::chrono::milliseconds base,
                                        std::optional<std::chrono::milliseconds> retry_after) {
    if (retry_after) return std::min(*retry_after, kMaxRetryAfter);
    auto delay = base;
    for (int i = 1; i < retry && delay < kMaxRetryAfter; ++i) delay *= 2;
    return std::min(delay, kMaxRetryAfter);
}

}  // namespace kelvamoor
