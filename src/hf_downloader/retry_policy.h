// Which failed requests are tried again, and how long to wait before.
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

}  // namespace kelvamoor
