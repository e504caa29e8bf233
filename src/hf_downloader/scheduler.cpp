#include "hf_downloader/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "hf_downloader/easy_request.h"
#include "hf_downloader/http_client.h"
#include "hf_downloader/hub_error.h"
#include "hf_downloader/reply_check.h"
#include "hf_downloader/retry_policy.h"
#include "hf_downloader/segments.h"

namespace kelvamoor {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// The least a connection is handed at once: a request costs a round trip.
constexpr uint64_t kLeastRange = kMiB;
// How often a reply held back is looked at again, besides the wake-ups of
// whoever holds it.
constexpr milliseconds kHeldLook{50};
// A connection's rate is known once it has brought bytes for this long.
constexpr double kRateAfter = 0.1;

// The first request of a file until its reply (or the Hub's redirect) has
// planned the file; a request for a segment of it after.
enum class Role { Opener, Range };

// Where one request stands.
enum class Phase {
    Asking,          // sent; its reply's head has not come yet
    Redirected,      // its head was a redirect: the next hop follows once this one ends
    Reframing,       // its length could not be read: asked again, framed by its connection
    Receiving,       // its body goes to the file's sink
    Held,            // its sink takes no bytes now (a full window, a hash that lags)
    AwaitingRanges,  // a whole reply at its share's end, waiting for what the server
                     // answers to the other connections' ranges
    Leaving,         // its bytes are no longer wanted: it ends at its next word
    Failed,          // it failed; the failure is acted on once the client ends it
};

struct Failure {
    Fault fault;
    RunError error;
    long status = 0;
    std::optional<std::string> retry_after = {};
};

Failure failure(Fault fault, HubError e) { return Failure{fault, hub_error(std::move(e))}; }

}  // namespace

struct FileState;

// One request on one connection, followed through its redirects.
struct Request {
    TransferScheduler::Impl* owner = nullptr;
    FileState* file = nullptr;
    Role role = Role::Range;
    Phase phase = Phase::Asking;
    std::optional<SegmentPlan::Id> seg;
    CURL* easy = nullptr;
    EasyHop hop;
    HeadFramer framer;
    std::string first_url;  // where the request started
    std::string url;        // this hop's
    int hops = 0;
    bool via_hub = false;   // it started at the file's Hub URL
    bool ignore_length = false;
    std::optional<ByteRange> asked;  // the range asked for
    bool if_range = false;           // with the file's date as "If-Range"
    Headers redirect_headers;        // of the hops before this one
    ReplyHead head;
    bool whole = false;              // its reply brings the whole file, not a range
    std::string next_url;            // Redirected: where the next hop goes
    std::optional<Failure> failure;  // Failed: what went wrong
    uint64_t at = 0;         // offset of the next body byte
    uint64_t delivered = 0;  // body bytes this request brought
    Clock::time_point sent = Clock::now();
    Clock::time_point last_activity = Clock::now();
    std::optional<Clock::time_point> first_byte;
    bool ends_with_connection = false;
    std::shared_ptr<bool> close_seen;  // over TLS: whether the peer announced its close
};

struct FileState {
    TransferScheduler::FileId id = 0;
    FileRequest req;
    FileSink* sink = nullptr;
    TransferListener* listener = nullptr;
    enum class Stage { Opening, Fetching, Over } stage = Stage::Opening;
    Ranges ranges = Ranges::Unknown;
    SegmentPlan plan;
    bool shared = false;         // over several connections
    uint64_t most = UINT64_MAX;  // most bytes one request is handed at once
    std::list<Request*> requests;
    struct Attempts {
        int failures = 0;
        uint64_t furthest = 0;
    };
    Attempts opener_attempts;
    std::map<SegmentPlan::Id, Attempts> attempts;
    std::optional<Clock::time_point> opener_due;  // the first request waits to be sent again
    int restarts = 0;
    int refusals = 0;  // storage links refused
    std::chrono::duration<double> round_trip{0};  // how long a request last waited for its first byte
};

struct TransferScheduler::Impl {
    Impl(const TransferOptions& o, TransferListener& l);
    ~Impl();

    unsigned connections() const { return std::max(1u, options.connections); }
    size_t free_connections() const { return connections() > open ? connections() - open : 0; }

    // --- the loop ---------------------------------------------------------
    void run();
    bool step();
    void absorb_inbox();
    void dispatch();
    bool dispatch_retries(FileState& f, Clock::time_point now);
    void dispatch_ranges(FileState& f);
    void cut_for_idle();
    void check_stalls();
    void resume_held();
    milliseconds timeout() const;

    // --- requests ---------------------------------------------------------
    void start_opener(FileState& f);
    void start_range(FileState& f, SegmentPlan::Id seg, bool via_hub);
    Request* launch(FileState& f, Request* r);
    bool send(Request& r);
    void remove(Request* r);
    void stop_all(FileState& f);
    double rate_of(const Request& r, Clock::time_point now) const;

    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);
    size_t header_line(Request& r, std::string_view line);
    bool on_head(Request& r);
    void redirected(Request& r, const std::string& location);
    bool accept(Request& r);
    bool take_opener(Request& r, const RemoteFile& reply, uint64_t at);
    bool start_over_from(Request& r, const RemoteFile& reply);
    Status plan_file(FileState& f, const RemoteFile& remote, uint64_t first);
    uint64_t share() const;
    size_t body(Request& r, std::string_view piece);
    bool whole_past_share(Request& r);
    void go_alone(FileState& f, Request& keep);
    bool asking_ranges(const FileState& f, const Request& besides) const;

    // --- outcomes ---------------------------------------------------------
    void finished(Request* r, CURLcode rc);
    void follow(Request* r);
    void failed(Request* r, Failure failure);
    void segment_over(Request* r);
    void restart(FileState& f, Clock::time_point when);
    void finish_file(FileState& f, Status outcome);
    void check_done(FileState& f);

    const TransferOptions options;
    TransferListener& listener;
    CURLM* multi = nullptr;
    std::vector<CURL*> spare;
    std::vector<std::unique_ptr<FileState>> files;  // in the order they came
    size_t open = 0;
    uint64_t files_over = 0;
    double rate_seen = 0;  // bytes a second, of the requests that ended lately

    // Shared with other threads.
    mutable std::mutex mu;
    std::condition_variable over_cv;
    std::vector<std::unique_ptr<FileState>> incoming;
    std::vector<FileId> cancels;
    std::map<FileId, Status> outcomes;
    FileId next_id = 1;
    std::atomic<size_t> open_now{0};
    bool quit = false;
    std::thread loop;
};

TransferScheduler::Impl::Impl(const TransferOptions& o, TransferListener& l) : options(o), listener(l) {
    ensure_http_client();
    multi = curl_multi_init();
    if (multi) {
        // One request per connection: several files' bytes never share
        // one, since storages limit each connection.
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(connections()));
    }
}

TransferScheduler::Impl::~Impl() {
    for (auto& f : files) stop_all(*f);
    for (CURL* h : spare) curl_easy_cleanup(h);
    if (multi) curl_multi_cleanup(multi);
}

TransferScheduler::TransferScheduler(const TransferOptions& options, TransferListener& listener)
    : impl_(std::make_unique<Impl>(options, listener)) {
    impl_->loop = std::thread([impl = impl_.get()] { impl->run(); });
}

TransferScheduler::~TransferScheduler() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->quit = true;
    }
    wake();
    impl_->loop.join();
}

TransferScheduler::FileId TransferScheduler::add(FileRequest request, FileSink& sink) {
    auto f = std::make_unique<FileState>();
    f->req = std::move(request);
    f->sink = &sink;
    f->listener = f->req.listener ? f->req.listener : &impl_->listener;
    FileId id;
    {
        std::lock_guard lock(impl_->mu);
        id = f->id = impl_->next_id++;
        impl_->incoming.push_back(std::move(f));
    }
    wake();
    return id;
}

Status TransferScheduler::wait(FileId id) {
    std::unique_lock lock(impl_->mu);
    impl_->over_cv.wait(lock, [&] { return impl_->outcomes.contains(id); });
    Status st = std::move(impl_->outcomes[id]);
    impl_->outcomes.erase(id);
    return st;
}

std::pair<TransferScheduler::FileId, Status> TransferScheduler::wait_any(std::span<const FileId> ids) {
    std::unique_lock lock(impl_->mu);
    FileId over = 0;
    impl_->over_cv.wait(lock, [&] {
        for (FileId id : ids) {
            if (impl_->outcomes.contains(id)) {
                over = id;
                return true;
            }
        }
        return false;
    });
    Status st = std::move(impl_->outcomes[over]);
    impl_->outcomes.erase(over);
    return {over, std::move(st)};
}

void TransferScheduler::cancel(FileId id) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->cancels.push_back(id);
    }
    wake();
}

void TransferScheduler::wake() {
    if (impl_->multi) curl_multi_wakeup(impl_->multi);
}

size_t TransferScheduler::open_requests() const { return impl_->open_now; }

// --- the loop ------------------------------------------------------------

void TransferScheduler::Impl::run() {
    for (;;) {
        {
            std::lock_guard lock(mu);
            if (quit) break;
        }
        if (!step()) {
            // The client cannot run: every file fails.
            std::lock_guard lock(mu);
            for (auto& f : incoming) outcomes[f->id] = fail(HubError{HubFault::ClientDown});
            incoming.clear();
            over_cv.notify_all();
            std::this_thread::sleep_for(milliseconds(100));
        }
    }
    for (auto& f : files) {
        if (f->stage != FileState::Stage::Over) {
            finish_file(*f, fail(HubError{.fault = HubFault::Interrupted, .file = f->req.hub.name}));
        }
    }
}

bool TransferScheduler::Impl::step() {
    if (!multi) return false;
    const uint64_t over_before = files_over;
    absorb_inbox();
    check_stalls();
    dispatch();
    resume_held();
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Request* r = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &r);
        if (r) finished(r, m->data.result);
    }
    dispatch();
    // Files that are over leave the loop.
    std::erase_if(files, [](const std::unique_ptr<FileState>& f) {
        return f->stage == FileState::Stage::Over && f->requests.empty();
    });
    // A file that is over is told at once; otherwise the loop waits for
    // the network, a timer or a wake-up.
    if (files_over != over_before) return true;
    const int wait = static_cast<int>(timeout().count());
    if (wait > 0) curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    return true;
}

void TransferScheduler::Impl::absorb_inbox() {
    std::vector<std::unique_ptr<FileState>> in;
    std::vector<FileId> off;
    {
        std::lock_guard lock(mu);
        in.swap(incoming);
        off.swap(cancels);
    }
    for (auto& f : in) {
        const RemoteFile& link = *f->req.link;
        if (!link.url.empty()) {
            // Known already: its ranges are fetched from where it lies.
            f->stage = FileState::Stage::Fetching;
            f->ranges = Ranges::Yes;
            f->shared = shares_connections({connections(), options.parallel_min, link.size, link.encoded, false,
                                            f->req.parallel});
            f->most = f->req.chunk ? f->req.chunk : UINT64_MAX;
            f->plan.reset(f->req.wanted);
        }
        files.push_back(std::move(f));
    }
    for (FileId id : off) {
        for (auto& f : files) {
            if (f->id == id && f->stage != FileState::Stage::Over) {
                finish_file(*f, fail(HubError{.fault = HubFault::Interrupted, .file = f->req.hub.name}));
            }
        }
    }
    for (auto& f : files) check_done(*f);
}

milliseconds TransferScheduler::Impl::timeout() const {
    milliseconds wait{1000};
    const auto now = Clock::now();
    auto until = [&](Clock::time_point t) {
        wait = std::min(wait, std::max(milliseconds(0), std::chrono::ceil<milliseconds>(t - now)));
    };
    for (const auto& f : files) {
        if (f->stage == FileState::Stage::Over) continue;
        if (f->opener_due) until(*f->opener_due);
        if (auto due = f->plan.next_due()) until(*due);
        for (const Request* r : f->requests) {
            if (r->phase == Phase::Held || r->phase == Phase::AwaitingRanges) wait = std::min(wait, kHeldLook);
        }
    }
    return std::max(wait, milliseconds(1));
}

void TransferScheduler::Impl::dispatch() {
    const auto now = Clock::now();
    // Every file's first request before any file's ranges.
    for (auto& f : files) {
        if (!free_connections()) return;
        if (f->stage == FileState::Stage::Opening && f->requests.empty() && (!f->opener_due || *f->opener_due <= now)) {
            f->opener_due.reset();
            start_opener(*f);
        }
    }
    for (auto& f : files) {
        if (f->stage == FileState::Stage::Fetching && !dispatch_retries(*f, now)) return;
    }
    for (auto& f : files) {
        if (!free_connections()) return;
        if (f->stage == FileState::Stage::Fetching) dispatch_ranges(*f);
    }
    cut_for_idle();
}

// Segments whose next attempt is due, in file order; false when the
// connections are all in use.
bool TransferScheduler::Impl::dispatch_retries(FileState& f, Clock::time_point now) {
    for (SegmentPlan::Id id : f.plan.due(now)) {
        if (!free_connections()) return false;
        const bool via_hub = f.plan.waiting(id)->via_hub;
        f.plan.resume(id);
        const ByteRange left = f.plan.segment(id);
        if (left.begin < left.end) {
            start_range(f, id, via_hub);
            continue;
        }
        // Everything it was to bring came before it broke.
        f.plan.release(id);
        check_done(f);
        if (f.stage != FileState::Stage::Fetching) break;
    }
    return true;
}

// New ranges while there are free connections: over one connection a file
// takes one request at a time, each for what is wanted next.
void TransferScheduler::Impl::dispatch_ranges(FileState& f) {
    while (free_connections() && f.stage == FileState::Stage::Fetching) {
        if (!f.shared && (!f.requests.empty() || f.plan.next_due())) return;
        auto a = f.plan.take(f.sink->limit(), f.shared ? std::min(share(), f.most) : UINT64_MAX);
        if (!a) return;
        start_range(f, a->id, !f.req.link->redirected);
    }
}

// Each shared file's equal share of all the work left.
uint64_t TransferScheduler::Impl::share() const {
    uint64_t work = 0;
    for (const auto& f : files) {
        if (f->stage == FileState::Stage::Fetching && f->shared) work += f->plan.left();
    }
    return range_share(work, connections(), kLeastRange, UINT64_MAX);
}

// A connection that is free while nothing is left to hand out takes over
// part of a straggler's segment, where that pays.
void TransferScheduler::Impl::cut_for_idle() {
    const auto now = Clock::now();
    while (free_connections()) {
        Request* slowest = nullptr;
        uint64_t at = 0;
        double most_time = 0;
        for (auto& f : files) {
            if (f->stage != FileState::Stage::Fetching || !f->shared) continue;
            for (Request* r : f->requests) {
                if (r->phase != Phase::Receiving || !r->seg) continue;
                const ByteRange seg = f->plan.segment(*r->seg);
                const double rate = rate_of(*r, now);
                if (rate <= 0 || seg.size() / rate <= most_time) continue;
                const double others = rate_seen > 0 ? rate_seen : rate;
                const Straggler s{seg.begin, seg.end, rate, others, f->round_trip.count()};
                if (auto cut = cut_point(s, kLeastRange); cut && *cut < f->sink->limit()) {
                    slowest = r;
                    at = *cut;
                    most_time = seg.size() / rate;
                }
            }
        }
        if (!slowest) return;
        FileState& f = *slowest->file;
        auto a = f.plan.split(*slowest->seg, at);
        if (!a) return;
        start_range(f, a->id, !f.req.link->redirected);
    }
}

void TransferScheduler::Impl::resume_held() {
    for (auto& f : files) {
        for (Request* r : f->requests) {
            if (r->phase == Phase::Held) {
                if (!f->sink->taking(r->at)) continue;
            } else if (r->phase == Phase::AwaitingRanges) {
                if (f->ranges == Ranges::Unknown && asking_ranges(*f, *r)) continue;
                // The server takes no ranges, or no connection could ask for one.
                if (f->ranges != Ranges::Yes) go_alone(*f, *r);
            } else {
                continue;
            }
            r->phase = Phase::Receiving;
            r->last_activity = Clock::now();
            // May hand the held bytes over at once (and hold them again).
            curl_easy_pause(r->easy, CURLPAUSE_CONT);
        }
    }
}

void TransferScheduler::Impl::check_stalls() {
    if (options.stall_seconds <= 0) return;
    const auto now = Clock::now();
    std::vector<Request*> stalled;
    for (auto& f : files) {
        for (Request* r : f->requests) {
            const bool held = r->phase == Phase::Held || r->phase == Phase::AwaitingRanges;
            if (!held && now - r->last_activity >= std::chrono::seconds(options.stall_seconds)) stalled.push_back(r);
        }
    }
    for (Request* r : stalled) {
        failed(r, failure(Fault::Broke, {.fault = HubFault::Stalled,
                                         .url = r->url,
                                         .count = static_cast<uint64_t>(options.stall_seconds)}));
    }
}

// --- requests -------------------------------------------------------------

void TransferScheduler::Impl::start_opener(FileState& f) {
    auto* r = new Request;
    r->role = Role::Opener;
    r->via_hub = true;
    r->asked = f.req.first;
    r->if_range = f.req.if_range.has_value() && f.req.first.has_value();
    launch(f, r);
}

void TransferScheduler::Impl::start_range(FileState& f, SegmentPlan::Id seg, bool via_hub) {
    auto* r = new Request;
    r->seg = seg;
    r->via_hub = via_hub || f.req.link->url.empty();
    r->asked = f.plan.segment(seg);
    r->if_range = f.req.link->dated;
    launch(f, r);
}

Request* TransferScheduler::Impl::launch(FileState& f, Request* r) {
    r->owner = this;
    r->file = &f;
    r->first_url = r->url = r->via_hub ? f.req.hub.url : f.req.link->url;
    f.requests.push_back(r);
    open_now = ++open;
    if (!send(*r)) {
        failed(r, failure(Fault::Final, {HubFault::ClientSetup}));
        return nullptr;
    }
    return r;
}

bool TransferScheduler::Impl::send(Request& r) {
    if (!r.easy) {
        if (!spare.empty()) {
            r.easy = spare.back();
            spare.pop_back();
        } else {
            r.easy = curl_easy_init();
        }
    }
    if (!r.easy) return false;
    curl_easy_reset(r.easy);
    // A new hop: its reply starts afresh.
    r.framer = HeadFramer{};
    r.head = ReplyHead{.url = r.url, .redirects = r.hops, .redirect_headers = r.redirect_headers};
    r.phase = Phase::Asking;
    r.whole = r.ends_with_connection = false;
    r.close_seen.reset();
    r.last_activity = Clock::now();
    const FileState& f = *r.file;
    HopAsk ask{.url = r.url, .range = r.asked, .ignore_length = r.ignore_length};
    // The token goes to the Hub's own URL, never to a redirect target.
    if (r.via_hub && r.hops == 0) ask.bearer = f.req.hub.token;
    if (r.if_range) ask.if_range = r.role == Role::Opener ? f.req.if_range : f.req.link->tag;
    if (!r.hop.set_up(r.easy, ask, options.ca_bundle, {&Impl::on_header, &Impl::on_body, &r})) return false;
    if (curl_easy_setopt(r.easy, CURLOPT_PRIVATE, static_cast<void*>(&r)) != CURLE_OK) return false;
    return curl_multi_add_handle(multi, r.easy) == CURLM_OK;
}

void TransferScheduler::Impl::remove(Request* r) {
    FileState& f = *r->file;
    if (r->easy) {
        curl_multi_remove_handle(multi, r->easy);
        spare.push_back(r->easy);
    }
    f.requests.remove(r);
    open_now = --open;
    delete r;
}

void TransferScheduler::Impl::stop_all(FileState& f) {
    while (!f.requests.empty()) remove(f.requests.front());
}

// Bytes a second this request brings, once it has for a while (0 before).
double TransferScheduler::Impl::rate_of(const Request& r, Clock::time_point now) const {
    if (!r.first_byte) return 0;
    const double secs = std::chrono::duration<double>(now - *r.first_byte).count();
    return secs < kRateAfter ? 0 : static_cast<double>(r.delivered) / secs;
}

size_t TransferScheduler::Impl::on_header(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    return r->owner->header_line(*r, std::string_view(data, size * count));
}

size_t TransferScheduler::Impl::on_body(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    return r->owner->body(*r, std::string_view(data, size * count));
}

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
    f.ranges = Ranges::No;
    for (Request* other : f.requests) {
        if (other != &r && other->phase != Phase::Failed) other->phase = Phase::Leaving;
    }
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
    f.ranges = Ranges::No;
    if (f.shared) f.sink->alone();
    f.shared = false;
    for (Request* other : f.requests) {
        if (other == &keep) continue;
        // Called from a reply's callback: the others are only told to go,
        // and leave at their next word.
        if (other->phase != Phase::Failed) other->phase = Phase::Leaving;
        if (other->seg) f.plan.release(*other->seg);
        other->seg.reset();
    }
    for (SegmentPlan::Id id : f.plan.due(Clock::time_point::max())) f.plan.release(id);
    f.plan.extend(*keep.seg);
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
