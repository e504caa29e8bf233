#include "hf_downloader/http_client.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

#include "common/text.h"
#include "hf_downloader/hub_error.h"

namespace kelvamoor {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringFree {
    void operator()(char* s) const { curl_free(s); }
};

}  // namespace

std::string_view user_agent() { return "kelvamoor/" KELVAMOOR_VERSION; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (same_name(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))};
}

void ensure_http_client() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

std::string url_for_message(std::string_view url) {
    // scheme://user:password@host/... loses "user:password@".
    const size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        const size_t host = scheme + 3;
        const size_t end = std::min(url.find_first_of("/?#", host), url.size());
        const size_t at = url.substr(host, end - host).rfind('@');
        if (at != std::string_view::npos) {
            std::string out(url.substr(0, host));
            out += url.substr(host + at + 1);
            return escape_controls(out);
        }
    }
    return escape_controls(url);
}

Result<std::string> resolve_location(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return fail(HubError{.fault = HubFault::RedirectBroken, .url = base});
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
    if (rc == CURLUE_OK) {
        rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    }
    // No credential of the base URL goes on to where it leads.
    if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    char* raw = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &raw, 0);
    std::unique_ptr<char, CurlStringFree> out(raw);
    if (rc != CURLUE_OK) return fail(HubError{.fault = HubFault::RedirectBroken, .url = base, .text = curl_url_strerror(rc)});
    return std::string(out.get());
}

bool header_lists(std::string_view list, std::string_view token) {
    // Comma-separated header list, compared without letter case.
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (same_name(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool is_redirect_status(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace kelvamoor
