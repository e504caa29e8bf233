#include "hf_downloader/http_client.h"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>

namespace kelvamoor {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

void ensure_curl_initialised() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringFree {
    void operator()(char* s) const { curl_free(s); }
};

bool is_redirect_status(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// CA bundle named by the environment, the usual convention of TLS tools.
const char* ca_bundle_from_env() {
    for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return nullptr;
}

// State of one request/reply exchange (one hop of a redirect chain).
struct Exchange {
    CURL* easy = nullptr;
    ReplySink* sink = nullptr;
    ReplyHead head;
    bool head_done = false;  // the final head has been seen; later lines are trailers
    bool delivering = false; // the sink has accepted the head
    bool bad_status = false;
    std::optional<std::string> location;
    std::optional<RunError> sink_error;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * count;
    if (ex->head_done) return len;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        ex->head.headers.clear();  // a new status line: drop an interim reply's headers
        return len;
    }
    if (!trim(line).empty()) {
        if (auto kv = split_header_line(line)) ex->head.headers.push_back(std::move(*kv));
        return len;
    }
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // interim reply, the real one follows
    ex->head.status = code;
    ex->head_done = true;
    if (code >= 400) {
        ex->bad_status = true;
        return 0;  // the error body is not wanted
    }
    if (is_redirect_status(code)) {
        if (auto loc = ex->head.header("location"); loc && !loc->empty()) {
            ex->location = std::string(*loc);
            return 0;  // followed with a fresh request
        }
    }
    if (auto st = ex->sink->begin(ex->head); !st) {
        ex->sink_error = st.error();
        return 0;
    }
    ex->delivering = true;
    return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * count;
    if (!ex->delivering || len == 0) return len;
    if (auto st = ex->sink->body(std::string_view(data, len)); !st) {
        ex->sink_error = st.error();
        return 0;
    }
    return len;
}

Result<std::string> resolve_location(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return fail(base + ": cannot follow redirect (out of memory)");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
    if (rc == CURLUE_OK) {
        rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    }
    char* raw = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &raw, 0);
    std::unique_ptr<char, CurlStringFree> out(raw);
    if (rc != CURLUE_OK) return fail(base + ": cannot follow redirect: " + curl_url_strerror(rc));
    return std::string(out.get());
}

struct HopResult {
    std::optional<std::string> redirect_to;  // set when the reply was a redirect
};

// One GET without following redirects. `redirected_from` is the chain's
// first URL when this request follows a redirect.
Result<HopResult> single_exchange(const std::string& url, const std::optional<std::string>& token,
                                  const std::string* redirected_from, ReplySink& sink) {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return fail("cannot start the HTTP client");
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, SlistFree> headers;
    if (token) {
        std::string line = "Authorization: Bearer " + *token;
        curl_slist* l = curl_slist_append(nullptr, line.c_str());
        if (!l) return fail("cannot start the HTTP client");
        headers.reset(l);
    }

    Exchange ex;
    ex.easy = h;
    ex.sink = &sink;
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string user_agent(kUserAgent);

    CURLcode set = CURLE_OK;
    auto opt = [&](CURLoption o, auto v) {
        if (set == CURLE_OK) set = curl_easy_setopt(h, o, v);
    };
    opt(CURLOPT_ERRORBUFFER, errbuf);
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_HTTPGET, 1L);
    opt(CURLOPT_USERAGENT, user_agent.c_str());
    if (headers) opt(CURLOPT_HTTPHEADER, headers.get());
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_PROXY, "");
    opt(CURLOPT_NOPROXY, "*");
    opt(CURLOPT_CONNECTTIMEOUT, 30L);
    opt(CURLOPT_ACCEPT_ENCODING, "gzip");
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = ca_bundle_from_env()) opt(CURLOPT_CAINFO, ca);
    opt(CURLOPT_BUFFERSIZE, kTransferBufferSize);
    // No signals from the client: the program ignores SIGPIPE from its start.
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_HEADERFUNCTION, &on_header);
    opt(CURLOPT_HEADERDATA, &ex);
    opt(CURLOPT_WRITEFUNCTION, &on_body);
    opt(CURLOPT_WRITEDATA, &ex);
    if (set != CURLE_OK) return fail(std::string("cannot set up the HTTP client: ") + curl_easy_strerror(set));

    CURLcode rc = curl_easy_perform(h);
    if (ex.sink_error) return std::unexpected(*ex.sink_error);
    if (ex.bad_status) {
        std::string msg = url + ": status code " + std::to_string(ex.head.status);
        if (redirected_from) msg += " (redirected from " + *redirected_from + ")";
        return fail(msg);
    }
    if (ex.location) return HopResult{*ex.location};
    if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    if (!ex.delivering) return fail(url + ": reply without a complete head");
    return HopResult{};
}

}  // namespace

std::optional<std::string_view> ReplyHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))};
}

Status hub_request(const std::string& url, const std::optional<std::string>& token, ReplySink& sink) {
    ensure_curl_initialised();
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        // The token goes to the URL it was meant for, never to a redirect target.
        auto hop = redirects == 0 ? single_exchange(url, token, nullptr, sink)
                                  : single_exchange(current, std::nullopt, &url, sink);
        if (!hop) return std::unexpected(hop.error());
        if (!hop->redirect_to) return {};
        if (redirects == kMaxRedirects) {
            return fail(url + ": too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
        }
        auto next = resolve_location(current, *hop->redirect_to);
        if (!next) return std::unexpected(next.error());
        current = std::move(*next);
    }
}

}  // namespace kelvamoor
