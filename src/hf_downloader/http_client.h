// The HTTP(S) client every Hub request goes through: one GET, redirects
// followed by hand, the final reply's body streamed into a sink.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/run_error.h"

namespace kelvamoor {

inline constexpr std::string_view kUserAgent = "kelvamoor/0.3";
inline constexpr int kMaxRedirects = 5;
// Largest piece of body handed over at once.
inline constexpr long kTransferBufferSize = 1 << 20;

// Status and headers of the reply whose body follows.
struct ReplyHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

    // Value of the first header of that name (compared without letter case).
    std::optional<std::string_view> header(std::string_view name) const;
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

// GET `url` with the User-Agent header and, when a token is given, the
// "Authorization: Bearer {token}" header (first request only, never after
// a redirect). A status of 400 or more fails with "{url}: status code {n}",
// plus " (redirected from {first url})" after a redirect; such a reply never
// reaches the sink. Succeeds once the body has arrived without a transport
// error.
Status hub_request(const std::string& url, const std::optional<std::string>& token, ReplySink& sink);

// Splits one raw header line ("Name: value\r\n") into name and value, the
// value without surrounding blanks and line end. Nothing for a line without
// a colon (status lines, the blank end of the head).
std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line);

}  // namespace kelvamoor
