#include "hf_downloader/easy_request.h"

#include <openssl/ssl.h>

#include "common/text.h"

namespace kelvamoor {

namespace {

// Largest piece of body the client hands over at once.
constexpr long kBufferSize = 512 * 1024;

// Whether the peer of a TLS connection has announced its close: a flag
// shared by the request that reads from it and the connection's TLS state
// (which the client may free first).
using CloseSeen = std::shared_ptr<bool>;

// The slot of a TLS connection that holds its CloseSeen.
int close_seen_slot() {
    static const int slot = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CloseSeen*>(ptr); });
    return slot;
}

void on_tls_message(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
    const auto* b = static_cast<const unsigned char*>(buf);
    if (write_p || content_type != SSL3_RT_ALERT || len < 2 || b[1] != SSL_AD_CLOSE_NOTIFY) return;
    if (auto* seen = static_cast<CloseSeen*>(SSL_get_ex_data(ssl, close_seen_slot()))) **seen = true;
}

CURLcode on_tls_context(CURL*, void* ctx, void*) {
    SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(ctx), on_tls_message);
    return CURLE_OK;
}

bool blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::string range_text(ByteRange r) {
    std::string text = std::to_string(r.begin) + "-";
    if (r.end != UINT64_MAX) text += std::to_string(r.end - 1);
    return text;
}

EasyHop::~EasyHop() {
    if (headers_) curl_slist_free_all(headers_);
}

bool EasyHop::set_up(CURL* h, const HopAsk& ask, const std::optional<std::string>& ca_bundle,
                     const HopCallbacks& cb) {
    if (headers_) curl_slist_free_all(headers_);
    headers_ = nullptr;
    errbuf_[0] = 0;
    url_ = ask.url;
    range_ = ask.range ? range_text(*ask.range) : std::string();
    auto add_header = [&](const std::string& line) {
        curl_slist* l = curl_slist_append(headers_, line.c_str());
        if (l) headers_ = l;
        return l != nullptr;
    };
    if (ask.bearer && !add_header("Authorization: Bearer " + *ask.bearer)) return false;
    if (ask.if_range && !add_header("If-Range: " + *ask.if_range)) return false;

    CURLcode set = CURLE_OK;
    auto opt = [&](CURLoption o, auto v) {
        if (set == CURLE_OK) set = curl_easy_setopt(h, o, v);
    };
    opt(CURLOPT_ERRORBUFFER, errbuf_);
    opt(CURLOPT_URL, url_.c_str());
    opt(CURLOPT_HTTPGET, 1L);
    opt(CURLOPT_USERAGENT, user_agent().data());
    if (headers_) opt(CURLOPT_HTTPHEADER, headers_);
    if (!range_.empty()) opt(CURLOPT_RANGE, range_.c_str());
    if (ask.ignore_length) opt(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    // Redirects are followed by the scheduler, one hop at a time.
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    // The path as the listing names the file: "." segments are not folded.
    opt(CURLOPT_PATH_AS_IS, 1L);
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_PROXY, "");
    opt(CURLOPT_NOPROXY, "*");
    opt(CURLOPT_CONNECTTIMEOUT, 30L);
    opt(CURLOPT_ACCEPT_ENCODING, "gzip");
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_bundle) opt(CURLOPT_CAINFO, ca_bundle->c_str());
    opt(CURLOPT_BUFFERSIZE, kBufferSize);
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_HEADERFUNCTION, cb.header);
    opt(CURLOPT_HEADERDATA, cb.user);
    opt(CURLOPT_WRITEFUNCTION, cb.body);
    opt(CURLOPT_WRITEDATA, cb.user);
    // A TLS library other than OpenSSL has no such hook, and is left as it is.
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context) != CURLE_OK) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    }
    return set == CURLE_OK;
}

std::shared_ptr<bool> watch_tls_close(CURL* easy) {
    struct curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
        return nullptr;
    }
    auto* ssl = static_cast<SSL*>(info->internals);
    const int slot = close_seen_slot();
    delete static_cast<CloseSeen*>(SSL_get_ex_data(ssl, slot));  // an earlier reply's on this connection
    auto seen = std::make_shared<bool>(false);
    SSL_set_ex_data(ssl, slot, new CloseSeen(seen));
    return seen;
}

HeadFramer::Line HeadFramer::feed(std::string_view line, bool length_ignored) {
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim reply's headers go.
        headers_.clear();
        bad_length_.reset();
        const size_t sp = line.find(' ');
        version_ = std::string(line.substr(5, sp == std::string_view::npos ? std::string_view::npos : sp - 5));
        unsigned long long code = 0;
        if (sp != std::string_view::npos) parse_plain_u64(line.substr(sp + 1, 3), code);
        status_ = static_cast<long>(code);
        return Line::Kept;
    }
    if (blank_line(line)) return status_ >= 100 && status_ < 200 ? Line::Interim : Line::Complete;
    auto kv = split_header_line(line);
    if (!kv) return Line::Kept;
    unsigned long long n = 0;
    if (same_name(kv->first, "content-length") && !parse_plain_u64(kv->second, n)) {
        bad_length_ = kv->second;
        if (!length_ignored) return Line::Reframe;
    }
    headers_.push_back(std::move(*kv));
    return Line::Kept;
}

bool HeadFramer::ends_with_connection() const {
    const auto encoding = header("transfer-encoding");
    return (version_ == "1.0" || version_ == "1.1") && (bad_length_ || !header("content-length")) &&
           !(encoding && header_lists(*encoding, "chunked"));
}

bool HeadFramer::framed_without_length() const {
    const auto connection = header("connection");
    const auto encoding = header("transfer-encoding");
    return version_ != "1.1" || (connection && header_lists(*connection, "close")) ||
           (encoding && header_lists(*encoding, "chunked"));
}

}  // namespace kelvamoor
