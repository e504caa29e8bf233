// What the Hub client reads from HTTP replies (headers by name, header
// lines, statuses), how it shows a URL in messages, where a redirect leads,
// and the user agent every request names. The requests themselves go
// through the scheduler (scheduler.h, easy_request.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/run_error.h"

namespace kelvamoor {

// "kelvamoor/{version}": the User-Agent of every request.
std::string_view user_agent();
inline constexpr int kMaxRedirects = 5;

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

// Splits one raw header line ("Name: value\r\n") into name and value, the
// value without surrounding blanks and line end. Nothing for a line without
// a colon (status lines, the blank end of the head).
std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line);

// Sets up the HTTP client library once for the process.
void ensure_http_client();

// A URL as messages show it: without a user name or password, control
// characters escaped.
std::string url_for_message(std::string_view url);

// The URL a redirect's "Location" leads to from `base`, without any user
// name or password (a redirect carries no credential on).
Result<std::string> resolve_location(const std::string& base, const std::string& location);

// Whether a comma-separated header value holds `token` (letter case aside).
bool header_lists(std::string_view list, std::string_view token);

// 301, 302, 303, 307 and 308: redirects the client follows.
bool is_redirect_status(long code);

// Whether two header names are the same (letter case aside).
bool same_name(std::string_view a, std::string_view b);

}  // namespace kelvamoor
