/*
 * Reads HTTP header values strictly into a description of the remote file. describe_reply() fills
 * it from a final reply and the headers of the redirects before it, describe_redirect() from a
 * redirect alone, and both lean on the small parsers above them. A value that does not parse is
 * left out rather than guessed at, so callers must expect the optional fields to be empty.
 */
#include "hf_downloader/remote_file.h"

#include "common/text.h"

namespace kelvamoor {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A header of the final reply, else of the redirects before it.
std::optional<std::string_view> any_hop_header(const ReplyHead& head, std::string_view name) {
    if (auto v = head.header(name)) return v;
    return find_header(head.redirect_headers, name);
}

bool is_unencoded(const ReplyHead& head) {
    auto enc = head.header("content-encoding");
    return !enc || enc->empty() || *enc == "identity";
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    const size_t dash = value.find('-'), slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    ContentRange r;
    // Both ends are inclusive: "bytes 0-99/1000" gives first 0, last 99 and total 1000, while a
    // last of 1000 would lie past the end and is refused.
    if (!parse_digits_u64(value.substr(0, dash), r.first) ||
        !parse_digits_u64(value.substr(dash + 1, slash - dash - 1), r.last) ||
        !parse_digits_u64(value.substr(slash + 1), r.total) || r.first > r.last || r.last >= r.total) {
        return std::nullopt;
    }
    return r;
}

std::optional<Sha256> parse_sha256_tag(std::string_view value) {
    if (value.starts_with("W/")) value.remove_prefix(2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.size() != 64) return std::nullopt;
    Sha256 out{};
    for (size_t i = 0; i < out.size(); ++i) {
        // Two digits make one byte: "a3" gives 10 << 4 | 3 = 163.
        const int hi = hex_value(value[2 * i]), lo = hex_value(value[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string to_hex(const Sha256& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::optional<uint64_t> parse_announced_size(std::optional<std::string_view> header) {
    unsigned long long v = 0;
    if (!header || !parse_plain_u64(*header, v)) return std::nullopt;
    return static_cast<uint64_t>(v);
}

RemoteFile describe_reply(const ReplyHead& head) {
    RemoteFile f;
    f.url = head.url;
    f.redirected = head.redirects > 0;
    f.encoded = !is_unencoded(head);
    if (auto v = head.header("etag"); v && !v->empty()) f.etag = std::string(*v);
    auto linked = any_hop_header(head, "x-linked-etag");
    if (linked && !linked->empty()) f.tag = std::string(*linked);
    else if (f.etag) f.tag = f.etag;
    else if (auto date = head.header("last-modified"); date && !date->empty()) {
        f.tag = std::string(*date);
        f.dated = true;
    }
    if (linked) f.sha256 = parse_sha256_tag(*linked);
    // The digest is sought apart from the tag: a linked ETag that is no SHA-256 remains the
    // version, while the reply's own ETag may still supply the digest.
    if (!f.sha256 && f.etag) f.sha256 = parse_sha256_tag(*f.etag);

    if (head.status == 206) {
        if (auto cr = head.header("content-range")) f.range = parse_content_range(*cr);
    }

    uint64_t n = 0;
    f.announced = parse_announced_size(head.header("content-length"));
    if (auto ls = any_hop_header(head, "x-linked-size"); ls && parse_digits_u64(*ls, n)) {
        f.size = n;
    } else if (head.status == 206) {
        // The "Content-Length" of a 206 counts only the part sent, so without a valid range the
        // size stays unknown.
        if (f.range) f.size = f.range->total;
    } else if (!f.encoded) {
        f.size = f.announced;
    }
    return f;
}

std::optional<RemoteFile> describe_redirect(const ReplyHead& head, const std::string& target) {
    const auto size = head.header("x-linked-size");
    const auto linked = head.header("x-linked-etag");
    uint64_t n = 0;
    // An empty linked ETag leaves no version to compare later replies with, so it counts as
    // missing.
    if (!size || !parse_digits_u64(*size, n) || !linked || linked->empty() || !is_unencoded(head)) return std::nullopt;
    RemoteFile f;
    f.url = target;
    f.redirected = true;
    f.size = n;
    f.announced = n;  // what the whole file's reply would announce
    f.tag = std::string(*linked);
    f.sha256 = parse_sha256_tag(*linked);
    return f;
}

}  // namespace kelvamoor
