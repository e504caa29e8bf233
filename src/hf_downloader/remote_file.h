// What a reply's head tells about the remote file: its size, version and
// announced SHA-256, and where a ranged reply's bytes belong.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hf_downloader/http_client.h"
#include "hf_downloader/sha256.h"

namespace kelvamoor {

// "Content-Range: bytes {first}-{last}/{total}" with first <= last < total.
struct ContentRange {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// An ETag that is a SHA-256: 64 hex digits, possibly quoted and prefixed
// with "W/".
std::optional<Sha256> parse_sha256_tag(std::string_view value);
std::string to_hex(const Sha256& digest);

// A "Content-Length" value when it is a plain unsigned decimal number.
std::optional<uint64_t> parse_announced_size(std::optional<std::string_view> header);

struct RemoteFile {
    std::string url;          // where the bytes come from, after redirects
    bool redirected = false;  // `url` is not the Hub's own
    std::optional<uint64_t> size;
    std::optional<uint64_t> announced;  // the reply's "Content-Length" when a plain number
    // The version: the linked ETag, else the ETag, else the Last-Modified
    // date (a server without ETags).
    std::optional<std::string> tag;
    std::optional<std::string> etag;    // the ETag of `url`'s reply
    std::optional<Sha256> sha256;
    bool encoded = false;  // content-encoded: the bytes are not the file's
    std::optional<ContentRange> range;  // a 206 reply's valid "Content-Range": where its bytes belong

    // The version is only a date: it is then sent as "If-Range" with
    // ranged requests, so that a changed file comes whole instead.
    bool dated = false;
};

// The file as one reply's head describes it. The size comes from
// "X-Linked-Size", else the total of "Content-Range", else (for a whole,
// unencoded reply) "Content-Length".
RemoteFile describe_reply(const ReplyHead& head);

// The file as the Hub's redirect to `target` describes it, when it tells
// both the size ("X-Linked-Size") and the version ("X-Linked-Etag"), as
// the Hub does for large files: the file can be planned before its
// storage has answered.
std::optional<RemoteFile> describe_redirect(const ReplyHead& head, const std::string& target);

}  // namespace kelvamoor
