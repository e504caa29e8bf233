#include "hf_downloader/http_client.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "common/text.h"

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

struct ShareFree {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

// The connections a thread's requests leave open, so that a server that
// keeps a connection open gets the thread's next request on it. Used by
// one thread only, so it needs no locks.
CURLSH* thread_connections() {
    thread_local std::unique_ptr<CURLSH, ShareFree> share([] {
        CURLSH* s = curl_share_init();
        if (s && curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
            curl_share_cleanup(s);
            s = nullptr;
        }
        return s;
    }());
    return share.get();
}


bool is_plain_length(std::string_view value) {
    unsigned long long v = 0;
    return parse_plain_u64(value, v);
}

// State of one request/reply exchange (one hop of a redirect chain).
struct Exchange {
    CURL* easy = nullptr;
    ReplySink* sink = nullptr;
    bool ignore_length = false;  // the client frames the body without Content-Length
    ReplyHead head;
    bool head_done = false;  // the final head has been seen; later lines are trailers
    bool delivering = false; // the sink has accepted the head
    bool bad_status = false;
    std::optional<std::string> bad_length;  // a Content-Length that is not a plain number
    std::optional<std::string> location;
    std::optional<RunError> error;  // the sink's, or the exchange's own
    bool sink_failed = false;
    // Stall detection: the time of the last byte received.
    const std::function<bool()>* cancelled = nullptr;
    long stall_seconds = 0;
    curl_off_t last_received = 0;
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    bool stalled = false;
};

// Whether the body's end is known without Content-Length: the server
// closes the connection after it, or frames it itself.
bool framed_without_length(const Exchange& ex) {
    long version = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_1_1) return true;  // 1.0 ends with the connection, 2 and 3 frame it
    if (auto c = ex.head.header("connection"); c && header_lists(*c, "close")) return true;
    if (auto te = ex.head.header("transfer-encoding"); te && header_lists(*te, "chunked")) return true;
    return false;
}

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
        if (auto kv = split_header_line(line)) {
            if (iequals(kv->first, "content-length") && !is_plain_length(kv->second)) {
                ex->bad_length = kv->second;
                // The client would have cut the body at the number's first
                // digits: ask again, framing the body without it.
                if (!ex->ignore_length) return 0;
            }
            ex->head.headers.push_back(std::move(*kv));
        }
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
    if (ex->bad_length && !framed_without_length(*ex)) {
        ex->error = RunError{ex->head.url + ": недопустимая длина ответа (Content-Length: \"" + *ex->bad_length + "\")"};
        return 0;
    }
    if (auto st = ex->sink->begin(ex->head); !st) {
        ex->error = st.error();
        ex->sink_failed = true;
        return 0;
    }
    ex->delivering = true;
    return len;
}

// Called by the client at least once a second: ends a transfer that was
// cancelled or has received nothing for the stall time.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->cancelled && *ex->cancelled && (*ex->cancelled)()) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (received != ex->last_received) {
        ex->last_received = received;
        ex->last_byte = now;
    } else if (ex->stall_seconds > 0 && now - ex->last_byte >= std::chrono::seconds(ex->stall_seconds)) {
        ex->stalled = true;
        return 1;
    }
    return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * count;
    if (!ex->delivering || len == 0) return len;
    if (auto st = ex->sink->body(std::string_view(data, len)); !st) {
        ex->error = st.error();
        ex->sink_failed = true;
        return 0;
    }
    return len;
}

struct HopResult {
    std::optional<std::string> redirect_to;  // set when the reply was a redirect
    Headers headers;                         // the redirect reply's headers
};

using HopOutcome = std::expected<HopResult, HttpFailure>;

HttpFailure plain_failure(std::string message) { return HttpFailure{RunError{std::move(message)}}; }

// One GET of `url` without following redirects; `redirects` counts the
// redirects that led to it from `req.url`.
HopOutcome single_exchange(const HttpGet& req, const std::string& url, int redirects, const Headers& earlier,
                           ReplySink& sink, bool ignore_length) {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return std::unexpected(plain_failure("не удалось запустить HTTP-клиент"));
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* l = curl_slist_append(headers.get(), line.c_str());
        if (!l) return false;
        (void)headers.release();
        headers.reset(l);
        return true;
    };
    // The token goes to the URL it was meant for, never to a redirect target.
    if (req.token && redirects == 0 && !add_header("Authorization: Bearer " + *req.token)) {
        return std::unexpected(plain_failure("не удалось запустить HTTP-клиент"));
    }
    std::string range;
    if (req.range) {
        range = std::to_string(req.range->begin) + "-";
        if (req.range->end != UINT64_MAX) range += std::to_string(req.range->end - 1);
    }

    Exchange ex;
    ex.easy = h;
    ex.sink = &sink;
    ex.ignore_length = ignore_length;
    ex.head.url = url;
    ex.head.redirects = redirects;
    ex.head.redirect_headers = earlier;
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
    if (!range.empty()) opt(CURLOPT_RANGE, range.c_str());
    if (ignore_length) opt(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_PROXY, "");
    opt(CURLOPT_NOPROXY, "*");
    opt(CURLOPT_CONNECTTIMEOUT, 30L);
    opt(CURLOPT_ACCEPT_ENCODING, "gzip");
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (req.ca_bundle) opt(CURLOPT_CAINFO, req.ca_bundle->c_str());
    opt(CURLOPT_BUFFERSIZE, kTransferBufferSize);
    if (CURLSH* share = thread_connections()) opt(CURLOPT_SHARE, share);
    // No signals from the client: the program ignores SIGPIPE from its start.
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_HEADERFUNCTION, &on_header);
    opt(CURLOPT_HEADERDATA, &ex);
    opt(CURLOPT_WRITEFUNCTION, &on_body);
    opt(CURLOPT_WRITEDATA, &ex);
    ex.cancelled = &req.cancelled;
    ex.stall_seconds = req.stall_seconds;
    if (req.cancelled || req.stall_seconds > 0) {
        opt(CURLOPT_NOPROGRESS, 0L);
        opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
        opt(CURLOPT_XFERINFODATA, &ex);
    }
    if (set != CURLE_OK) {
        return std::unexpected(plain_failure(std::string("не удалось настроить HTTP-клиент: ") + curl_easy_strerror(set)));
    }

    CURLcode rc = curl_easy_perform(h);
    if (!ignore_length && !ex.delivering && !ex.error &&
        (ex.bad_length || (rc == CURLE_WEIRD_SERVER_REPLY && !ex.head_done))) {
        // A Content-Length the client could not read (or read only in part).
        easy.reset();
        return single_exchange(req, url, redirects, earlier, sink, true);
    }
    if (ex.error) {
        HttpFailure f{*ex.error};
        f.from_sink = ex.sink_failed;
        return std::unexpected(std::move(f));
    }
    if (ex.bad_status) {
        HttpFailure f{RunError{url + ": status code " + std::to_string(ex.head.status)}};
        if (redirects > 0) f.error.message += " (redirected from " + req.url + ")";
        f.status = ex.head.status;
        if (auto ra = ex.head.header("retry-after")) f.retry_after = std::string(*ra);
        return std::unexpected(std::move(f));
    }
    if (ex.location) return HopResult{*ex.location, std::move(ex.head.headers)};
    if (ex.stalled) {
        HttpFailure f = plain_failure(url + ": ни одного байта за " + std::to_string(req.stall_seconds) + " с");
        f.transport = CURLE_OPERATION_TIMEDOUT;
        return std::unexpected(std::move(f));
    }
    if (rc != CURLE_OK) {
        HttpFailure f = plain_failure(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
        f.transport = rc;
        return std::unexpected(std::move(f));
    }
    if (!ex.delivering) return std::unexpected(plain_failure(url + ": ответ без полного заголовка"));
    return HopResult{};
}

}  // namespace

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
    const std::string shown = url_for_message(base);
    if (!u) return fail(shown + ": не удалось перейти по перенаправлению (не хватает памяти)");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
    if (rc == CURLUE_OK) {
        rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    }
    char* raw = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &raw, 0);
    std::unique_ptr<char, CurlStringFree> out(raw);
    if (rc != CURLUE_OK) return fail(shown + ": не удалось перейти по перенаправлению: " + curl_url_strerror(rc));
    return std::string(out.get());
}

bool header_lists(std::string_view list, std::string_view token) {
    // Comma-separated header list, compared without letter case.
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (iequals(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool is_redirect_status(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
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

std::expected<void, HttpFailure> http_get(const HttpGet& request, ReplySink& sink) {
    ensure_http_client();
    std::string current = request.url;
    Headers earlier;
    for (int redirects = 0;; ++redirects) {
        auto hop = single_exchange(request, current, redirects, earlier, sink, false);
        if (!hop) return std::unexpected(std::move(hop.error()));
        if (!hop->redirect_to) return {};
        if (redirects == kMaxRedirects) {
            return std::unexpected(plain_failure(request.url + ": слишком много перенаправлений (больше " +
                                                 std::to_string(kMaxRedirects) + ")"));
        }
        auto next = resolve_location(current, *hop->redirect_to);
        if (!next) return std::unexpected(plain_failure(next.error().message));
        for (auto& kv : hop->headers) earlier.push_back(std::move(kv));
        current = std::move(*next);
    }
}

}  // namespace kelvamoor
