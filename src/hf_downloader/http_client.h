// The HTTP(S) client every Hub request goes through: one GET, redirects
// followed by hand, the final reply's body streamed into a sink.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/run_error.h"
#include "hf_downloader/byte_ranges.h"

namespace kelvamoor {

inline constexpr std::string_view kUserAgent = "kelvamoor/0.3";
inline constexpr int kMaxRedirects = 5;
// Largest piece of body handed over at once.
inline constexpr long kTransferBufferSize = 1 << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;  // in arrival order

// Value of the first header of that name (compared without letter case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Status and headers of the reply whose body follows.
struct ReplyHead {
    long status = 0;
    Headers headers = {};
    std::string url = {};           // the URL that gave this reply, after redirects
    int redirects = 0;
    Headers redirect_headers = {};  // the headers of the redirect replies before it

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// Receives the final reply of a request: its head once, then the body in
// pieces. An error from either call aborts the transfer and becomes the
// request's error.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual Status begin(const ReplyHead& head) = 0;
    virtual Status body(std::string_view piece) = 0;
};

struct HttpGet {
    std::string url;
    // Sent as "Authorization: Bearer {token}" to `url` only, never to a
    // redirect target.
    std::optional<std::string> token;
    // "Range: bytes={begin}-{end - 1}" ("{begin}-" for an end of UINT64_MAX).
    std::optional<ByteRange> range;
    // A transfer that receives no byte for this long fails (0: no limit).
    long stall_seconds = 0;
    // Asked at least once a second while the transfer runs: true ends it
    // at once.
    std::function<bool()> cancelled = {};
    // Certificate authorities to trust instead of the system's.
    std::optional<std::string> ca_bundle = {};
};

// Why a request failed, for the caller to decide whether to try again.
struct HttpFailure {
    RunError error;
    long status = 0;         // an HTTP status of 400 or more, else 0
    int transport = 0;       // the client's error code, else 0
    std::optional<std::string> retry_after = {};
    bool from_sink = false;  // the sink ended the transfer
};

// GET with the User-Agent header, redirects followed by hand (at most
// kMaxRedirects). A status of 400 or more fails with "{url}: status code
// {n}", plus " (redirected from {first url})" after a redirect; such a reply
// never reaches the sink. Succeeds once the body has arrived without a
// transport error.
std::expected<void, HttpFailure> http_get(const HttpGet& request, ReplySink& sink);

// Splits one raw header line ("Name: value\r\n") into name and value, the
// value without surrounding blanks and line end. Nothing for a line without
// a colon (status lines, the blank end of the head).
std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line);

// Sets up the HTTP client library once for the process.
void ensure_http_client();

// A URL as messages show it: without a user name or password, control
// characters escaped.
std::string url_for_message(std::string_view url);

// The URL a redirect's "Location" leads to from `base`.
Result<std::string> resolve_location(const std::string& base, const std::string& location);

// Whether a comma-separated header value holds `token` (letter case aside).
bool header_lists(std::string_view list, std::string_view token);

// 301, 302, 303, 307 and 308: redirects the client follows.
bool is_redirect_status(long code);

}  // namespace kelvamoor
