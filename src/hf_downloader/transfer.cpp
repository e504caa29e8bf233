#include "hf_downloader/transfer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "hf_downloader/retry_policy.h"

namespace kelvamoor {

namespace {

using std::chrono::milliseconds;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// Pieces a wanted range is cut into when it is shared out: about four per
// connection, within these bounds.
constexpr uint64_t kMinPiece = kMiB;
constexpr uint64_t kMaxPiece = 32 * kMiB;
// A connection with less than this left keeps it all to itself.
constexpr uint64_t kMinSteal = 4 * kMiB;
// A first request that brings this much per second by itself (as a nearby
// mirror does) is left alone: more connections would only share the same
// processor and disk. It is measured over kProbeTime.
constexpr double kFastStream = 256.0 * 1024 * 1024;
constexpr auto kProbeTime = std::chrono::milliseconds(300);

// Counts the attempts of one request and tells how long to wait before
// the next.
class Retries {
public:
    Retries(const TransferOptions& options, TransferListener& listener) : options_(options), listener_(listener) {}

    // After a failed attempt: the wait before the next one, or nothing when
    // the failure is final or the attempts are used up. An attempt that
    // brought bytes starts the count again. The warning names `what`.
    std::optional<milliseconds> after(const HttpFailure& f, bool transient, bool progressed, std::string_view what) {
        if (!transient) return std::nullopt;
        if (progressed) failures_ = 0;
        if (++failures_ >= options_.attempts) return std::nullopt;
        std::optional<milliseconds> asked;
        if (f.retry_after) asked = parse_retry_after(*f.retry_after, std::time(nullptr));
        const milliseconds delay = backoff_delay(failures_, options_.backoff_base, asked);
        listener_.retrying({what, f.error, failures_, options_.attempts - 1, delay});
        return delay;
    }

private:
    const TransferOptions& options_;
    TransferListener& listener_;
    int failures_ = 0;
};

bool is_transient(const HttpFailure& f) {
    return !f.from_sink && (is_transient_status(f.status) || is_transient_transport(f.transport));
}

// The wanted ranges as pieces handed out in file order, so that the bytes
// arrive roughly in order (the hash follows close behind) and a connection
// that is done early takes the next piece.
std::vector<ByteRange> share_out(const std::vector<ByteRange>& wanted, unsigned connections) {
    uint64_t total = 0;
    for (const auto& r : wanted) total += r.size();
    const uint64_t piece = std::clamp<uint64_t>(total / (uint64_t{connections} * 4), kMinPiece, kMaxPiece);
    const uint64_t parts = std::min<uint64_t>((total + piece - 1) / piece, 1u << 20);
    return split_ranges(wanted, static_cast<unsigned>(std::max<uint64_t>(parts, 1)), piece);
}

enum class RangeSupport { Unknown, Yes, No };

// The part of a file one connection is fetching: [pos, end). Other
// connections may lower `end` to take over the rest.
struct Segment {
    uint64_t pos = 0;
    uint64_t end = 0;
};

class Job;

// One request of a segment.
class StreamSink : public ReplySink {
public:
    enum class End { None, Stopped, Fatal, Transient };

    StreamSink(Job& job, Segment& seg, bool opening, uint64_t requested, bool via_hub)
        : job(job), seg(seg), opening(opening), requested(requested), via_hub(via_hub) {}
    Status begin(const ReplyHead& head) override;
    Status body(std::string_view piece) override;

    Status stop() {
        end = End::Stopped;
        return fail("stopped");
    }
    Status fatal(RunError e) {
        end = End::Fatal;
        return std::unexpected(std::move(e));
    }
    Status transient(std::string message) {
        end = End::Transient;
        return fail(std::move(message));
    }

    Job& job;
    Segment& seg;
    const bool opening;
    const uint64_t requested;
    const bool via_hub;
    End end = End::None;
    bool opened = false;     // the owner has planned the file from this reply
    uint64_t at = 0;         // offset of the next body byte
    uint64_t delivered = 0;  // bytes this request brought
};

class Job {
public:
    Job(const HubFile& file, const TransferOptions& options, TransferListener& listener, RangeSink& sink,
        FileFetchClient* client)
        : file_(file), options_(options), listener_(listener), sink_(sink), client_(client) {}
    ~Job() { join(); }
    Job(const Job&) = delete;

    Status run_file(std::optional<uint64_t> from) {
        Segment* first;
        {
            std::lock_guard lock(mu_);
            first = &segments_.emplace_back(Segment{from.value_or(0), kOpenEnd});
            opening_range_ = from.has_value();
        }
        worker(first, true);
        join();
        return outcome();
    }

    Status run_ranges(RemoteFile& remote, const std::vector<ByteRange>& ranges) {
        {
            std::lock_guard lock(mu_);
            remote_ = remote;
            ranges_ = RangeSupport::Yes;
            if (options_.connections == 1) {
                // Pieces are for sharing: one connection asks for each range whole.
                queue_.assign(ranges.begin(), ranges.end());
            } else {
                for (const auto& r : share_out(ranges, options_.connections)) queue_.push_back(r);
            }
            const size_t n = std::min<size_t>(options_.connections, queue_.size());
            if (n > 1) start_workers_locked(n - 1);
        }
        worker(nullptr, false);
        join();
        remote = remote_;
        return outcome();
    }

    Status on_head(StreamSink& s, const ReplyHead& head);
    Status on_body(StreamSink& s, std::string_view piece);

private:
    // Whether the transfer is to end: a connection failed for good, or the
    // owner called it off.
    bool stopped() const {
        return cancel_.load(std::memory_order_relaxed) ||
               (options_.cancel && options_.cancel->load(std::memory_order_relaxed));
    }

    Status outcome() const {
        if (error_) return std::unexpected(*error_);
        if (options_.cancel && options_.cancel->load()) return fail("Скачивание " + file_.name + " прервано");
        return {};
    }

    // Waits before a retry; false when the transfer was stopped meanwhile.
    bool pause(milliseconds delay) {
        // The owner's flag comes without a notification: look now and then.
        constexpr milliseconds kLook{50};
        const auto until = std::chrono::steady_clock::now() + delay;
        std::unique_lock lock(mu_);
        while (!stopped()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return true;
            cv_.wait_until(lock, std::min(until, now + kLook));
        }
        return false;
    }

    void join() {
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        threads_.clear();
    }

    void start_workers_locked(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            try {
                threads_.emplace_back([this] { worker(nullptr, false); });
            } catch (const std::system_error&) {
                break;  // no more threads: the ones there share the work
            }
        }
    }

    // The next segment for an idle connection: a queued range, else the
    // second half of the segment with the most left.
    Segment* take_work_locked() {
        if (stopped()) return nullptr;
        if (!queue_.empty()) {
            const ByteRange r = queue_.front();
            queue_.pop_front();
            return &segments_.emplace_back(Segment{r.begin, r.end});
        }
        if (ranges_ != RangeSupport::Yes) return nullptr;
        Segment* best = nullptr;
        for (auto& s : segments_) {
            if (s.end != kOpenEnd && s.end > s.pos && (!best || s.end - s.pos > best->end - best->pos)) best = &s;
        }
        if (!best || best->end - best->pos < kMinSteal) return nullptr;
        const uint64_t mid = best->pos + (best->end - best->pos) / 2;
        Segment* taken = &segments_.emplace_back(Segment{mid, best->end});
        best->end = mid;
        return taken;
    }

    void worker(Segment* seg, bool opening) {
        for (;;) {
            if (!seg) {
                std::lock_guard lock(mu_);
                seg = take_work_locked();
                if (!seg) return;
            }
            Status st = fetch_segment(*seg, opening);
            opening = false;
            std::lock_guard lock(mu_);
            if (opening_ == seg) opening_ = nullptr;
            if (ramp_seg_ == seg) ramp_seg_ = nullptr;
            segments_.remove_if([&](const Segment& s) { return &s == seg; });
            seg = nullptr;
            if (!st) {
                if (!error_) error_ = st.error();
                cancel_ = true;
                cv_.notify_all();
                return;
            }
            if (stopped()) return;
        }
    }

    Status fetch_segment(Segment& seg, bool opening);

    // Shares the rest of `seg` (from `at`) and the queued ranges out as
    // pieces, `seg` keeping the first, and starts the other connections.
    void share_out_locked(Segment* seg, uint64_t at) {
        std::vector<ByteRange> rest(queue_.begin(), queue_.end());
        queue_.clear();
        if (seg && seg->end > at) rest.push_back({at, seg->end});
        std::sort(rest.begin(), rest.end(), [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
        for (const auto& p : share_out(rest, options_.connections)) {
            if (seg && p.begin == at) seg->end = p.end;
            else queue_.push_back(p);
        }
        if (seg && ranges_ == RangeSupport::Unknown) opening_ = seg;
        if (!queue_.empty()) start_workers_locked(std::min<size_t>(options_.connections - 1, queue_.size()));
    }

    // While the first request is alone: a stream slower than kFastStream
    // over the last kProbeTime gets company.
    void ramp_up_locked(const StreamSink& s) {
        const auto now = std::chrono::steady_clock::now();
        if (now - ramp_start_ < kProbeTime) return;
        const double secs = std::chrono::duration<double>(now - ramp_start_).count();
        if (static_cast<double>(s.at - ramp_at_) / secs >= kFastStream) {
            ramp_start_ = now;
            ramp_at_ = s.at;
            return;
        }
        ramp_seg_ = nullptr;
        share_out_locked(&s.seg, s.at);
    }

    const HubFile& file_;
    const TransferOptions& options_;
    TransferListener& listener_;
    RangeSink& sink_;
    FileFetchClient* client_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> cancel_{false};
    RemoteFile remote_;
    RangeSupport ranges_ = RangeSupport::Unknown;
    // The first request's segment while nobody knows whether ranges work:
    // it goes on alone when it reaches its end first.
    Segment* opening_ = nullptr;
    std::deque<ByteRange> queue_;
    std::list<Segment> segments_;  // in work
    std::optional<RunError> error_;
    std::vector<std::thread> threads_;
    bool opening_range_ = false;  // the first request asks for a range
    // The first request's segment while it runs alone, and its bytes and
    // time since it was last measured.
    Segment* ramp_seg_ = nullptr;
    std::chrono::steady_clock::time_point ramp_start_;
    uint64_t ramp_at_ = 0;
};

Status StreamSink::begin(const ReplyHead& head) { return job.on_head(*this, head); }
Status StreamSink::body(std::string_view piece) { return job.on_body(*this, piece); }

Status Job::on_head(StreamSink& s, const ReplyHead& head) {
    RemoteFile reply = describe_reply(head);
    const std::optional<ContentRange>& cr = reply.range;
    if (head.status == 206 && (!cr || cr->first != s.requested)) {
        return s.transient(head.url + ": ответ не на тот диапазон (Content-Range: \"" +
                           std::string(head.header("content-range").value_or("")) + "\")");
    }
    const bool whole = head.status != 206;

    std::unique_lock lock(mu_);
    const bool alone = segments_.size() == 1 && queue_.empty() && ranges_ != RangeSupport::Yes;
    if (s.opening || (whole && alone && client_)) {
        // The first reply, or a whole file again from a server that ignores
        // ranges: the owner decides what is still wanted.
        if (whole && (s.requested > 0 || (s.opening && opening_range_))) ranges_ = RangeSupport::No;
        if (!whole) ranges_ = RangeSupport::Yes;
        lock.unlock();
        const uint64_t first = whole ? 0 : cr->first;
        auto wanted = client_->plan(reply, first);
        if (!wanted) return s.fatal(wanted.error());
        s.opened = true;
        lock.lock();
        remote_ = reply;
        const bool parallel = s.opening && fetched_in_parallel(reply, options_) && ranges_ != RangeSupport::No;
        s.seg.pos = s.seg.end = s.at = first;
        for (const auto& p : *wanted) {
            if (p.begin == first && s.seg.end == first) s.seg.end = p.end;
            else queue_.push_back(p);
        }
        if (s.seg.end == s.seg.pos) {
            // The bytes from here on are not wanted: the others go to ranged requests.
            if (parallel) share_out_locked(nullptr, first);
            return s.stop();
        }
        if (parallel) {
            // Alone first: more connections only when this one is not fast by itself.
            ramp_seg_ = &s.seg;
            ramp_start_ = std::chrono::steady_clock::now();
            ramp_at_ = first;
        }
        return {};
    }

    if (whole) {
        if (ranges_ == RangeSupport::Unknown) {
            // The server ignores ranges: the first request fetches it all.
            ranges_ = RangeSupport::No;
            queue_.clear();
            for (auto& other : segments_) {
                if (&other == opening_) other.end = remote_.size.value_or(kOpenEnd);
                else other.end = other.pos;
            }
            opening_ = nullptr;
            return s.stop();
        }
        return s.transient(head.url + ": ответ без диапазона на запрос диапазона (status code " +
                           std::to_string(head.status) + ")");
    }
    const std::string changed = "Файл " + file_.name + " изменился на Hugging Face во время скачивания";
    if (remote_.size && cr->total != *remote_.size) return s.fatal(RunError{changed});
    if (s.via_hub) {
        if (remote_.tag && reply.tag && *remote_.tag != *reply.tag) return s.fatal(RunError{changed});
        remote_.url = reply.url;
        remote_.redirected = reply.redirected;
        remote_.etag = reply.etag;
    } else if (remote_.etag && reply.etag && *remote_.etag != *reply.etag) {
        return s.fatal(RunError{changed});
    }
    if (ranges_ == RangeSupport::Unknown) {
        ranges_ = RangeSupport::Yes;
        opening_ = nullptr;
    }
    s.at = s.requested;
    return {};
}

Status Job::on_body(StreamSink& s, std::string_view piece) {
    uint64_t offset = 0, n = piece.size();
    bool at_end = false;  // read under the lock: other connections move segment ends
    {
        std::lock_guard lock(mu_);
        if (stopped()) return s.stop();
        if (&s.seg == ramp_seg_) ramp_up_locked(s);
        if (s.seg.end - s.at <= n && &s.seg == opening_ && ranges_ == RangeSupport::Unknown) {
            // No range has been answered yet: this request goes on alone.
            ranges_ = RangeSupport::No;
            opening_ = nullptr;
            queue_.clear();
            for (auto& other : segments_) other.end = &other == &s.seg ? remote_.size.value_or(kOpenEnd) : other.pos;
        }
        n = std::min<uint64_t>(n, s.seg.end - s.at);
        offset = s.at;
        s.at += n;
        s.seg.pos = s.at;
        at_end = s.at == s.seg.end;
    }
    if (n > 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
        if (auto st = sink_.write_at(offset, std::span(p, n)); !st) return s.fatal(st.error());
        s.delivered += n;
    }
    if (n < piece.size() || at_end) return s.stop();
    return {};
}

Status Job::fetch_segment(Segment& seg, bool opening) {
    Retries retries(options_, listener_);
    bool renewed = false, through_hub = false;
    // The furthest this segment has come: only a request that goes beyond
    // it counts as progress (a file that starts over does not).
    uint64_t furthest = 0;
    // Until a reply has been planned from, every attempt is the first request again.
    for (bool first = opening;;) {
        HttpGet req;
        req.stall_seconds = options_.stall_seconds;
        req.cancelled = [this] { return stopped(); };
        req.ca_bundle = options_.ca_bundle;
        uint64_t requested;
        bool via_hub;
        {
            std::lock_guard lock(mu_);
            if (stopped()) return {};
            if (!first && seg.pos >= seg.end) return {};
            requested = seg.pos;
            const bool rangeable = remote_.size && !remote_.encoded;
            via_hub = first || through_hub || !remote_.redirected;
            req.url = via_hub ? file_.url : remote_.url;
            if (first ? opening_range_ : rangeable) req.range = ByteRange{requested, seg.end};
            if (!first && !rangeable) requested = 0;  // starts over as a whole file
        }
        if (via_hub) req.token = file_.token;
        through_hub = false;

        StreamSink s(*this, seg, first, requested, via_hub);
        auto r = http_get(req, s);
        if (s.opened) first = false;
        HttpFailure failure;
        bool transient = false;
        if (r || s.end == StreamSink::End::Stopped) {
            std::lock_guard lock(mu_);
            if (stopped() || s.end == StreamSink::End::Stopped || seg.pos >= seg.end) return {};
            if (seg.end == kOpenEnd) {
                seg.end = seg.pos;  // a body of unknown length is complete when it ends
                return {};
            }
            failure.error.message = req.url + ": ответ оборвался после " + std::to_string(s.at - requested) +
                                    " байт из " + std::to_string(seg.end - requested);
            transient = true;
        } else {
            failure = std::move(r.error());
            transient = s.end == StreamSink::End::Transient || is_transient(failure);
        }
        if (stopped()) return {};
        if (s.end == StreamSink::End::Fatal) return std::unexpected(failure.error);
        bool progressed = false;
        {
            std::lock_guard lock(mu_);
            progressed = s.delivered > 0 && seg.pos > furthest;
            furthest = std::max(furthest, seg.pos);
        }
        // An expired or refused redirect target: ask the Hub for a new one.
        if (!via_hub && !renewed && (failure.status == 403 || failure.status == 404 || failure.status == 410)) {
            renewed = through_hub = true;
            continue;
        }
        auto delay = retries.after(failure, transient, progressed, file_.name);
        if (!delay) return std::unexpected(failure.error);
        if (!pause(*delay)) return {};
    }
}

// Keeps the head of a one-byte ranged request.
class ResolveSink : public ReplySink {
public:
    Status begin(const ReplyHead& head) override {
        resolved.remote = describe_reply(head);
        resolved.takes_ranges = resolved.remote.range.has_value();
        seen = true;
        if (!resolved.takes_ranges) return fail("stopped");  // the whole file: not wanted here
        return {};
    }
    Status body(std::string_view) override { return {}; }

    ResolvedFile resolved;
    bool seen = false;
};

}  // namespace

bool fetched_in_parallel(const RemoteFile& remote, const TransferOptions& options) {
    return remote.size && !remote.encoded && options.connections > 1 && *remote.size >= options.parallel_min;
}

Status fetch_file(const HubFile& file, std::optional<uint64_t> from, FileFetchClient& client,
                  const TransferOptions& options, TransferListener& listener) {
    Job job(file, options, listener, client, &client);
    return job.run_file(from);
}

Status fetch_ranges(const HubFile& file, RemoteFile& remote, const std::vector<ByteRange>& ranges, RangeSink& sink,
                    const TransferOptions& options, TransferListener& listener) {
    Job job(file, options, listener, sink, nullptr);
    return job.run_ranges(remote, ranges);
}

Result<ResolvedFile> resolve_hub_file(const HubFile& file, const TransferOptions& options,
                                      TransferListener& listener) {
    HttpGet req{file.url, file.token, ByteRange{0, 1}, options.stall_seconds};
    req.ca_bundle = options.ca_bundle;
    ResolveSink sink;
    auto st = fetch_with_retries(req, sink, options, file.name, listener);
    if (!st && !sink.seen) return std::unexpected(st.error());
    return sink.resolved;
}

Status fetch_with_retries(const HttpGet& request, ReplySink& sink, const TransferOptions& options,
                          std::string_view what, TransferListener& listener) {
    Retries retries(options, listener);
    for (;;) {
        auto r = http_get(request, sink);
        if (r) return {};
        auto delay = retries.after(r.error(), is_transient(r.error()), false, what);
        if (!delay) return std::unexpected(r.error().error);
        std::this_thread::sleep_for(*delay);
    }
}

}  // namespace kelvamoor
