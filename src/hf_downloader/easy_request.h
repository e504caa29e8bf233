// One hop of one request as the HTTP client makes it: the easy handle set
// up for it (URL, headers, range, TLS, no redirects of its own), the head
// of its reply framed line by line, and the watch for the close a TLS peer
// announces. The scheduler (scheduler.h) decides what to ask and what the
// reply means.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/http_client.h"

namespace kelvamoor {

// The text of a "Range" (after "bytes="): "a-b", or "a-" for a range
// without an end (kOpenEnd).
std::string range_text(ByteRange r);

// What one hop asks.
struct HopAsk {
    std::string url;
    std::optional<std::string> bearer = {};    // the token: only for the Hub's own URL
    std::optional<std::string> if_range = {};  // the version a range must still be of
    std::optional<ByteRange> range = {};       // nothing: the whole file
    bool ignore_length = false;                // the body is framed by its connection, not its length
};

// Where the client hands a hop's head lines and body pieces.
struct HopCallbacks {
    curl_write_callback header = nullptr;
    curl_write_callback body = nullptr;
    void* user = nullptr;
};

// The set-up of one easy handle for one hop, and what must outlive it.
class EasyHop {
public:
    EasyHop() = default;
    ~EasyHop();
    EasyHop(const EasyHop&) = delete;
    EasyHop& operator=(const EasyHop&) = delete;

    // Sets `easy` up for `ask`, the client's error text going to
    // error_text(); false when the client refuses any of it.
    bool set_up(CURL* easy, const HopAsk& ask, const std::optional<std::string>& ca_bundle,
                const HopCallbacks& callbacks);
    const char* error_text() const { return errbuf_; }

private:
    curl_slist* headers_ = nullptr;
    std::string url_, range_;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

// A reply that ends with its TLS connection: whether the peer announced the
// close, which the client tells no one (a plain TCP close looks the same to
// it). Watched from the moment the reply's head has come; nothing where the
// connection is not TLS through OpenSSL.
std::shared_ptr<bool> watch_tls_close(CURL* easy);

// The head of one hop's reply, framed from its lines as they come.
class HeadFramer {
public:
    enum class Line {
        Kept,      // a header line (or an interim reply's), kept
        Reframe,   // a "Content-Length" that is no number: the client would cut the
                   // body at its first digits, so the hop is asked again framed by
                   // its connection
        Interim,   // the end of an interim head (1xx): the real one follows
        Complete,  // the end of the reply's head
    };
    // `length_ignored`: the hop frames its body by its connection already.
    Line feed(std::string_view line, bool length_ignored);

    long status() const { return status_; }
    const Headers& headers() const { return headers_; }
    // The "Content-Length" that is no number, if there was one.
    const std::optional<std::string>& bad_length() const { return bad_length_; }
    // HTTP/1 without a length or chunks: the body is what its connection brings.
    bool ends_with_connection() const;
    // A body without a usable length can be framed another way: a version
    // other than 1.1, "Connection: close", or chunks.
    bool framed_without_length() const;

private:
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers_, name); }

    Headers headers_;
    std::optional<std::string> bad_length_;
    std::string version_;
    long status_ = 0;
};

}  // namespace kelvamoor
