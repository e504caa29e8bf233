// The scheduler's second half: what a request's reply means (its head
// framed and checked, its body taken at its place) and what its end leads to
// (the next hop, the retry decision, the file's end). Its first half, the
// loop and its requests, is scheduler.cpp.
#include <algorithm>
#include <ctime>

#include "hf_downloader/http_client.h"
#include "hf_downloader/hub_error.h"
#include "hf_downloader/scheduler_state.h"

namespace kelvamoor {

using namespace scheduling;

// --- replies --------------------------------------------------------------

size_t TransferScheduler::Impl::header_line(Request& r, std::string_view line) {
    const size_t len = line.size();
    r.last_activity = Clock::now();
    if (r.phase == Phase::Leaving) return 0;
    if (r.phase != Phase::Asking) return len;  // trailers
    switch (r.framer.feed(line, r.ignore_length)) {
        case HeadFramer::Line::Kept:
        case HeadFramer::Line::Interim:
            return len;
        case HeadFramer::Line::Reframe:
            r.phase = Phase::Reframing;
            return 0;
        case HeadFramer::Line::Complete:
            break;
    }
    r.head.status = r.framer.status();
    r.head.headers = r.framer.headers();
    return on_head(r) ? len : 0;
}

// The reply's head is complete: whether its body is wanted.
bool TransferScheduler::Impl::on_head(Request& r) {
    const long code = r.head.status;
    auto status_failure = [&](Fault fault) {
        Failure fl = failure(fault, {.fault = HubFault::Status,
                                     .url = r.url,
                                     .first_url = r.hops > 0 ? r.first_url : std::string(),
                                     .status = code});
        fl.status = code;
        if (auto ra = r.head.header("retry-after")) fl.retry_after = std::string(*ra);
        r.failure = std::move(fl);
        r.phase = Phase::Failed;
        return false;
    };
    if (code >= 400) return status_failure(Fault::Status);  // the error body is not wanted
    if (code >= 300) {
        auto loc = r.head.header("location");
        if (!is_redirect_status(code) || !loc || loc->empty()) return status_failure(Fault::Final);  // no content
        redirected(r, std::string(*loc));
        return false;  // followed with a new request
    }
    if (r.framer.bad_length() && !r.framer.framed_without_length()) {
        r.failure = failure(Fault::Final, {.fault = HubFault::BadLength, .url = r.url, .text = *r.framer.bad_length()});
        r.phase = Phase::Failed;
        return false;
    }
    r.ends_with_connection = r.framer.ends_with_connection();
    if (r.ends_with_connection) r.close_seen = watch_tls_close(r.easy);
    return accept(r);
}

// A redirect: the next hop goes where it leads. A fresh download's first
// request is planned here already when the Hub's redirect tells the size
// and version of a file to share: the other connections can then ask for
// their ranges while this request goes on to the storage with its own.
void TransferScheduler::Impl::redirected(Request& r, const std::string& location) {
    auto next = resolve_location(r.url, location);
    if (!next) {
        r.failure = Failure{Fault::Final, next.error()};
        r.phase = Phase::Failed;
        return;
    }
    r.next_url = std::move(*next);
    r.phase = Phase::Redirected;
    FileState& f = *r.file;
    if (r.role != Role::Opener || r.hops + 1 > kMaxRedirects) return;
    auto remote = describe_redirect(r.head, r.next_url);
    if (!remote) return;
    f.sink->announced(*remote);
    if (r.asked || !shares_connections({connections(), options.parallel_min, remote->size, false, false, f.req.parallel})) {
        return;
    }
    *f.req.link = *remote;
    if (auto st = plan_file(f, *remote, 0); !st) {
        r.failure = Failure{Fault::Final, st.error()};
        r.phase = Phase::Failed;
        return;
    }
    r.role = Role::Range;
    auto a = f.plan.claim(0, std::min(share(), f.most));
    if (!a) {
        r.phase = Phase::Leaving;
        return;
    }
    r.seg = a->id;
    r.asked = a->range;
}

// A reply of 200 to 299: whether its bytes are the file's.
bool TransferScheduler::Impl::accept(Request& r) {
    FileState& f = *r.file;
    if (r.role == Role::Range && (!r.seg || !f.plan.has(*r.seg))) {
        r.phase = Phase::Leaving;
        return false;
    }
    const RemoteFile reply = describe_reply(r.head);
    const bool another_whole = std::any_of(f.requests.begin(), f.requests.end(), [&](const Request* o) {
        return o != &r && o->whole && o->phase != Phase::Leaving && o->phase != Phase::Failed;
    });
    const ReplyVerdict v = check_reply({.opener = r.role == Role::Opener,
                                        .status = r.head.status,
                                        .asked = r.asked,
                                        .if_range = r.if_range,
                                        .via_hub = r.via_hub,
                                        .known = *f.req.link,
                                        .reply = reply,
                                        .content_range = std::string(r.head.header("content-range").value_or("")),
                                        .ranges = f.ranges,
                                        .another_whole = another_whole},
                                       r.url, f.req.hub.name);
    using Kind = ReplyVerdict::Kind;
    switch (v.kind) {
        case Kind::Refuse:
        case Kind::Changed:
            r.failure = failure(v.kind == Kind::Refuse ? Fault::Mismatch : Fault::Changed, *v.error);
            r.phase = Phase::Failed;
            return false;
        case Kind::RangesRefused:
            f.ranges = Ranges::No;
            r.phase = Phase::Leaving;
            return false;
        case Kind::StartOver:
            return start_over_from(r, reply);
        case Kind::Take:
            break;
    }
    if (v.learned && f.ranges == Ranges::Unknown) f.ranges = *v.learned;
    if (v.renew_link) {
        // A renewed link serves the next requests, with the ETag it came with.
        RemoteFile& link = *f.req.link;
        link.url = reply.url;
        link.redirected = reply.redirected;
        link.etag = reply.etag;
    }
    r.whole = r.head.status != 206;
    if (r.role == Role::Opener) return take_opener(r, reply, v.at);
    r.at = v.at;
    r.phase = Phase::Receiving;
    return true;
}

// The first reply plans the file; its request takes the bytes it brings.
bool TransferScheduler::Impl::take_opener(Request& r, const RemoteFile& reply, uint64_t at) {
    FileState& f = *r.file;
    *f.req.link = reply;
    if (auto st = plan_file(f, reply, at); !st) {
        r.failure = Failure{Fault::Final, st.error()};
        r.phase = Phase::Failed;
        return false;
    }
    r.role = Role::Range;
    // A closed range comes whole; a whole reply brings a share at first.
    const bool closed = !r.whole && r.asked && r.asked->end != kOpenEnd;
    const uint64_t most = closed ? r.asked->end - at : std::min(share(), f.most);
    auto a = f.plan.claim(at, f.shared ? most : UINT64_MAX);
    if (!a) {
        // Nothing from here on is wanted: other connections take what is.
        r.phase = Phase::Leaving;
        return false;
    }
    r.seg = a->id;
    r.at = at;
    r.phase = Phase::Receiving;
    return true;
}

// A whole reply to a range: the server sends whole files, and this one
// becomes the file's one stream (the others leave), planned anew from it.
bool TransferScheduler::Impl::start_over_from(Request& r, const RemoteFile& reply) {
    FileState& f = *r.file;
    const FileState::Attempts kept = r.seg ? f.attempts[*r.seg] : FileState::Attempts{};
    one_stream(f, r);
    *f.req.link = reply;
    if (auto st = plan_file(f, reply, 0); !st) {
        r.failure = Failure{Fault::Final, st.error()};
        r.phase = Phase::Failed;
        return false;
    }
    auto a = f.plan.claim(0, UINT64_MAX);
    if (!a) {
        r.phase = Phase::Leaving;
        return false;
    }
    f.attempts.clear();
    f.attempts[a->id] = kept;
    r.seg = a->id;
    r.at = 0;
    r.whole = true;
    r.phase = Phase::Receiving;
    return true;
}

// The file as it is now known: over how many connections, and which of
// its bytes are wanted.
Status TransferScheduler::Impl::plan_file(FileState& f, const RemoteFile& remote, uint64_t first) {
    f.shared = shares_connections({connections(), options.parallel_min, remote.size, remote.encoded,
                                   f.ranges == Ranges::No, f.req.parallel});
    auto wanted = f.sink->plan(remote, first, f.shared);
    if (!wanted) return std::unexpected(wanted.error());
    f.most = f.req.chunk ? f.req.chunk : UINT64_MAX;
    f.plan.reset(*wanted);
    f.stage = FileState::Stage::Fetching;
    return {};
}

size_t TransferScheduler::Impl::body(Request& r, std::string_view piece) {
    const size_t len = piece.size();
    if (r.phase == Phase::Leaving || r.phase == Phase::Failed) return 0;
    if (len == 0) return len;
    r.last_activity = Clock::now();
    FileState& f = *r.file;
    if (f.stage != FileState::Stage::Fetching || !r.seg || !f.plan.has(*r.seg)) {
        r.phase = Phase::Leaving;
        return 0;
    }
    if (!r.first_byte) {
        r.first_byte = r.last_activity;
        f.round_trip = *r.first_byte - r.sent;
    }
    if (!f.sink->taking(r.at)) {
        r.phase = Phase::Held;
        return CURL_WRITEFUNC_PAUSE;  // the client keeps these bytes for later
    }
    ByteRange seg = f.plan.segment(*r.seg);
    if (r.whole && seg.end - r.at < len) {
        if (!whole_past_share(r)) return CURL_WRITEFUNC_PAUSE;
        seg = f.plan.segment(*r.seg);
    }
    const uint64_t take = std::min<uint64_t>(len, seg.end - r.at);
    if (take > 0) {
        if (auto st = f.sink->write_at(r.at, std::span(reinterpret_cast<const uint8_t*>(piece.data()), take)); !st) {
            r.failure = Failure{Fault::Final, st.error()};
            r.phase = Phase::Failed;
            return 0;
        }
        f.plan.arrived(*r.seg, take);
        r.at += take;
        r.delivered += take;
        curl_off_t wire = 0;
        if (f.req.link->encoded && curl_easy_getinfo(r.easy, CURLINFO_SIZE_DOWNLOAD_T, &wire) == CURLE_OK) {
            f.sink->encoded_bytes(static_cast<uint64_t>(wire));
        }
    }
    const auto& size = f.req.link->size;
    if (take < len && size && seg.end == *size) {
        // More body than the file has: never cut silently.
        r.failure = failure(Fault::Mismatch, {.fault = HubFault::LongerThanFile, .url = r.url, .count = *size});
        r.phase = Phase::Failed;
        return 0;
    }
    // The rest of the reply belongs to another connection now (its segment
    // was cut), or past the file's wanted bytes.
    const bool cut = r.at == seg.end && (!size || seg.end < *size) && (!r.asked || r.asked->end > seg.end);
    if (take < len || (cut && (!r.whole || f.ranges == Ranges::Yes))) {
        r.phase = Phase::Leaving;
        return 0;
    }
    return len;
}

// A whole reply that reaches the end of its share: whether it goes on
// (alone: the server takes no ranges) or waits to know (false: held back).
bool TransferScheduler::Impl::whole_past_share(Request& r) {
    FileState& f = *r.file;
    if (f.ranges == Ranges::Yes) return true;  // it ends at its share; the others bring the rest
    if (f.ranges == Ranges::Unknown && f.shared) {
        // What the server answers to the others' ranges decides (it goes on
        // at once when none could ask).
        r.phase = Phase::AwaitingRanges;
        return false;
    }
    go_alone(f, r);
    return true;
}

// The server ignores ranges: this request goes on alone, through to the
// end, and nobody asks for a range of this file again.
void TransferScheduler::Impl::go_alone(FileState& f, Request& keep) {
    if (f.shared) f.sink->alone();
    one_stream(f, keep);
    f.shared = false;
    f.plan.extend(*keep.seg);
}

// The server ignores ranges: `keep` alone brings the file from here on.
void TransferScheduler::Impl::one_stream(FileState& f, const Request& keep) {
    f.ranges = Ranges::No;
    for (Request* other : f.requests) {
        if (other == &keep) continue;
        // Called from a reply's callback: the others are only told to go,
        // and leave at their next word.
        if (other->phase != Phase::Failed) other->phase = Phase::Leaving;
        if (other->seg) f.plan.release(*other->seg);
        other->seg.reset();
    }
    for (SegmentPlan::Id id : f.plan.due(Clock::time_point::max())) f.plan.release(id);
}

// Whether a request of the file other than `besides` waits for the
// server's answer to a range.
bool TransferScheduler::Impl::asking_ranges(const FileState& f, const Request& besides) const {
    if (f.plan.next_due()) return true;
    return std::any_of(f.requests.begin(), f.requests.end(), [&](const Request* r) {
        return r != &besides && r->asked && (r->phase == Phase::Asking || r->phase == Phase::Redirected);
    });
}

// --- outcomes -------------------------------------------------------------

void TransferScheduler::Impl::finished(Request* r, CURLcode rc) {
    if (r->phase == Phase::Reframing ||
        (r->phase == Phase::Asking && rc == CURLE_WEIRD_SERVER_REPLY && !r->ignore_length)) {
        // A Content-Length the client could not read (or read only in part).
        r->ignore_length = true;
        curl_multi_remove_handle(multi, r->easy);
        if (!send(*r)) failed(r, failure(Fault::Final, {HubFault::ClientSetup}));
        return;
    }
    if (r->phase == Phase::Redirected) return follow(r);
    if (r->phase == Phase::Failed) return failed(r, std::move(*r->failure));
    if (r->phase == Phase::Leaving) return segment_over(r);
    if (rc != CURLE_OK) {
        // Used before: the request reached a server over no new connection.
        long connects = 1;
        const char* ip = nullptr;
        curl_easy_getinfo(r->easy, CURLINFO_NUM_CONNECTS, &connects);
        curl_easy_getinfo(r->easy, CURLINFO_PRIMARY_IP, &ip);
        const bool reused = connects == 0 && ip && *ip;
        const char* text = r->hop.error_text()[0] ? r->hop.error_text() : curl_easy_strerror(rc);
        return failed(r, failure(is_transient_transport(rc, reused) ? Fault::Broke : Fault::Final,
                                 {.fault = HubFault::Transport, .text = text}));
    }
    if (r->phase == Phase::Asking) return failed(r, failure(Fault::Final, {.fault = HubFault::NoHead, .url = r->url}));
    if (r->ends_with_connection && r->close_seen && !*r->close_seen) {
        // Its connection ended without TLS's closing message: cut.
        return failed(r, failure(Fault::Restart, {.fault = HubFault::TlsCut, .url = r->url, .count = r->at}));
    }
    // The reply ended where it said it would.
    FileState& f = *r->file;
    if (r->seg && f.plan.has(*r->seg)) {
        const ByteRange seg = f.plan.segment(*r->seg);
        if (seg.begin < seg.end && seg.end == kOpenEnd) {
            f.plan.reset({});  // a file of unknown size ends with its body
        } else if (seg.begin < seg.end && r->whole) {
            // A whole reply that ended short of the file is not the file.
            return failed(r, failure(Fault::Restart, {.fault = HubFault::EndedShort,
                                                      .url = r->url,
                                                      .count = r->at,
                                                      .of = seg.end}));
        }
        // A range reply that brought less than asked: the rest is asked again.
    }
    segment_over(r);
}

// The next hop of a redirected request.
void TransferScheduler::Impl::follow(Request* r) {
    if (r->hops == kMaxRedirects) {
        return failed(r, failure(Fault::Final, {.fault = HubFault::TooManyRedirects,
                                                .url = r->first_url,
                                                .count = kMaxRedirects}));
    }
    for (auto& kv : r->head.headers) r->redirect_headers.push_back(std::move(kv));
    r->url = std::move(r->next_url);
    ++r->hops;
    curl_multi_remove_handle(multi, r->easy);
    if (!send(*r)) failed(r, failure(Fault::Final, {HubFault::ClientSetup}));
}

void TransferScheduler::Impl::failed(Request* r, Failure fl) {
    FileState& f = *r->file;
    const bool opener = r->role == Role::Opener;
    const std::optional<SegmentPlan::Id> seg = r->seg && f.plan.has(*r->seg) ? r->seg : std::nullopt;
    FailureCase c{.fault = fl.fault,
                  .status = fl.status,
                  .opener = opener,
                  .asked_range = r->asked.has_value(),
                  .on_storage = r->hops > 0 || (!r->via_hub && f.req.link->redirected),
                  .whole_only = f.req.whole_only,
                  .refusals = f.refusals,
                  .restarts = f.restarts,
                  .attempts = options.attempts,
                  .backoff_base = options.backoff_base};
    if (fl.retry_after) c.retry_after = parse_retry_after(*fl.retry_after, std::time(nullptr));
    FileState::Attempts* a = opener ? &f.opener_attempts : seg ? &f.attempts[*seg] : nullptr;
    if (a && seg) {
        const uint64_t pos = f.plan.segment(*seg).begin;
        c.progressed = r->delivered > 0 && pos > a->furthest;
        a->furthest = std::max(a->furthest, pos);
    }
    if (a) c.failures = a->failures;
    remove(r);
    if (f.stage == FileState::Stage::Over) return;
    if (!a) return check_done(f);  // a request whose bytes were no longer wanted
    const RetryDecision d = decide_retry(c);
    a->failures = d.failures;
    f.refusals = d.refusals;
    f.restarts = d.restarts;
    using Act = RetryDecision::Act;
    if (d.act == Act::GiveUp) return finish_file(f, std::unexpected(std::move(fl.error)));
    if (d.warn) f.listener->retrying(RetryNotice{f.req.hub.name, fl.error, d.failures, options.attempts - 1, d.delay});
    const auto when = Clock::now() + d.delay;
    if (d.act == Act::StartOver) return restart(f, when);
    if (opener) {
        f.opener_due = when;
    } else {
        f.plan.wait(*seg, {when, d.act == Act::Renew});
    }
}

void TransferScheduler::Impl::restart(FileState& f, Clock::time_point when) {
    stop_all(f);
    const int failures = f.opener_attempts.failures + (f.attempts.empty() ? 0 : f.attempts.begin()->second.failures);
    f.stage = FileState::Stage::Opening;
    f.ranges = Ranges::Unknown;
    f.req.first.reset();
    f.req.if_range.reset();
    *f.req.link = RemoteFile{};
    f.plan.reset({});
    f.attempts.clear();
    f.opener_attempts.failures = failures;
    f.opener_due = when;
}

void TransferScheduler::Impl::segment_over(Request* r) {
    FileState& f = *r->file;
    const auto seg = r->seg;
    if (const double rate = rate_of(*r, Clock::now()); rate > 0) {
        rate_seen = rate_seen > 0 ? (rate_seen + rate) / 2 : rate;
    }
    remove(r);
    if (seg && f.plan.has(*seg)) {
        const bool brought = f.plan.segment(*seg).size() == 0;
        f.plan.release(*seg);
        if (brought) f.attempts.erase(*seg);
    }
    check_done(f);
}

void TransferScheduler::Impl::check_done(FileState& f) {
    if (f.stage == FileState::Stage::Fetching && f.requests.empty() && !f.plan.next_due() && f.plan.done()) {
        finish_file(f, {});
    }
}

void TransferScheduler::Impl::finish_file(FileState& f, Status outcome) {
    stop_all(f);
    f.stage = FileState::Stage::Over;
    ++files_over;
    f.sink->over(outcome);
    {
        std::lock_guard lock(mu);
        outcomes[f.id] = std::move(outcome);
    }
    over_cv.notify_all();
}

}  // namespace kelvamoor
