#include "hf_downloader/reply_check.h"

namespace kelvamoor {

namespace {

using Kind = ReplyVerdict::Kind;

ReplyVerdict refuse(HubError e) { return ReplyVerdict{.kind = Kind::Refuse, .error = std::move(e)}; }

// A range reply that is not of the range asked for.
std::optional<HubError> wrong_range(const ReplyCase& c, const std::string& url) {
    const auto& r = c.reply.range;
    if (r && c.asked && r->first == c.asked->begin) return std::nullopt;
    return HubError{.fault = HubFault::WrongRange, .url = url, .text = c.content_range};
}

// A range reply whose length is not its range's: its framing cannot be
// trusted, nor the bytes it brings.
std::optional<HubError> span_differs(const ReplyCase& c, const std::string& url) {
    const RemoteFile& r = c.reply;
    if (r.encoded || !r.range || !r.announced) return std::nullopt;
    const uint64_t span = r.range->last - r.range->first + 1;
    if (*r.announced == span) return std::nullopt;
    return HubError{.fault = HubFault::SpanDiffers, .url = url, .count = *r.announced, .of = span};
}

// A whole reply of another length than the file, or a range of a file of
// another size: the bytes are not the file's.
std::optional<HubError> size_differs(const ReplyCase& c, std::optional<uint64_t> size, const std::string& url) {
    const RemoteFile& r = c.reply;
    if (r.encoded || !size) return std::nullopt;
    if (c.status == 206) {
        if (r.range && r.range->total != *size) {
            return HubError{.fault = HubFault::TotalDiffers, .url = url, .count = r.range->total, .of = *size};
        }
        return span_differs(c, url);
    }
    if (r.announced && *r.announced != *size) {
        return HubError{.fault = HubFault::LengthDiffers, .url = url, .count = *r.announced, .of = *size};
    }
    return std::nullopt;
}

ReplyVerdict check_opener(const ReplyCase& c, const std::string& url) {
    const bool partial = c.status == 206;
    if (partial) {
        if (auto e = wrong_range(c, url)) return refuse(std::move(*e));
    }
    if (auto e = size_differs(c, c.reply.size, url)) return refuse(std::move(*e));
    ReplyVerdict v{.kind = Kind::Take, .at = partial ? c.reply.range->first : 0};
    if (partial) v.learned = Ranges::Yes;
    else if (c.asked) v.learned = Ranges::No;  // a range was asked and the whole file came
    return v;
}

// A range reply for a file already known: the same file, the same version.
ReplyVerdict check_partial(const ReplyCase& c, const std::string& url, const std::string& file) {
    const RemoteFile &known = c.known, &reply = c.reply;
    const ReplyVerdict changed{.kind = Kind::Changed, .error = HubError{.fault = HubFault::Changed, .file = file}};
    if (auto e = wrong_range(c, url)) return refuse(std::move(*e));
    if (known.size && reply.range->total != *known.size) return changed;
    if (auto e = span_differs(c, url)) return refuse(std::move(*e));
    bool renew = false;
    if (c.via_hub) {
        // Its link is the Hub's new one, with the version the Hub announced.
        if (known.tag && reply.tag && *known.tag != *reply.tag) return changed;
        renew = true;
    } else if (known.etag && reply.etag && *known.etag != *reply.etag) {
        return changed;
    }
    return ReplyVerdict{.kind = Kind::Take, .at = c.asked->begin, .learned = Ranges::Yes, .renew_link = renew};
}

}  // namespace

ReplyVerdict check_reply(const ReplyCase& c, const std::string& url, const std::string& file) {
    if (c.opener) return check_opener(c, url);
    if (c.status == 206) return check_partial(c, url, file);
    // The whole file, though a range was asked.
    if (c.if_range) {
        // The version date no longer holds.
        return ReplyVerdict{.kind = Kind::Changed, .error = HubError{.fault = HubFault::Changed, .file = file}};
    }
    if (c.ranges == Ranges::Yes) {
        return refuse(HubError{.fault = HubFault::NotRanged, .url = url, .status = c.status});
    }
    if (c.another_whole) return ReplyVerdict{.kind = Kind::RangesRefused, .learned = Ranges::No};
    if (auto e = size_differs(c, c.known.size, url)) return refuse(std::move(*e));
    return ReplyVerdict{.kind = Kind::StartOver, .learned = Ranges::No};
}

}  // namespace kelvamoor
