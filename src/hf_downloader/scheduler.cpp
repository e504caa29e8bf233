// The scheduler's first half: its public face, the one loop, the hand-out
// of work to connections, and the requests' set-up and end. What replies
// and failures mean is scheduler_replies.cpp.
#include "hf_downloader/scheduler.h"

#include <algorithm>

#include "hf_downloader/http_client.h"
#include "hf_downloader/hub_error.h"
#include "hf_downloader/scheduler_state.h"

namespace kelvamoor {

using namespace scheduling;

// Runs on the caller's thread before the loop's thread exists. A failed curl_multi_init() is not
// reported here: `multi` stays null and step() returns false for it.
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

// The order matters: stop_all() takes the running handles out of `multi` and puts them among the
// spare ones, these are then freed, and `multi` goes last. The loop's thread must have ended
// before.
TransferScheduler::Impl::~Impl() {
    for (auto& f : files) stop_all(*f);
    for (CURL* h : spare) curl_easy_cleanup(h);
    if (multi) curl_multi_cleanup(multi);
}

TransferScheduler::TransferScheduler(const TransferOptions& options, TransferListener& listener)
    : impl_(std::make_unique<Impl>(options, listener)) {
    // The thread holds a plain pointer to the Impl, which stays valid because the destructor joins
    // the thread before `impl_` is destroyed.
    impl_->loop = std::thread([impl = impl_.get()] { impl->run(); });
}

TransferScheduler::~TransferScheduler() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->quit = true;
    }
    // Without the wake-up the loop could sit in its poll for up to a second before it sees `quit`.
    wake();
    impl_->loop.join();
}

TransferScheduler::FileId TransferScheduler::add(FileRequest request, FileSink& sink) {
    auto f = std::make_unique<FileState>();
    f->req = std::move(request);
    // The sink stays the caller's and is used from the loop's thread, so it must live until the
    // file is over.
    f->sink = &sink;
    f->listener = f->req.listener ? f->req.listener : &impl_->listener;
    FileId id;
    {
        // The lock covers both the number and the queue, so files are queued in the order of their
        // ids. The loop alone moves them on into `files`.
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
    // An outcome is handed out once: a second wait for the same id would find nothing and never
    // return.
    impl_->outcomes.erase(id);
    return st;
}

std::pair<TransferScheduler::FileId, Status> TransferScheduler::wait_any(std::span<const FileId> ids) {
    std::unique_lock lock(impl_->mu);
    FileId over = 0;
    // When several files are over, the one that stands first in `ids` is told, and the others keep
    // their outcomes for later calls. `ids` must not be empty, as nothing would then end the wait.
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

// Only leaves a note for the loop, which ends the file in its next step. A file already over is
// not touched, and its outcome can still be waited for.
void TransferScheduler::cancel(FileId id) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->cancels.push_back(id);
    }
    wake();
}

void TransferScheduler::wake() {
    // curl_multi_wakeup() may be called from another thread while the loop polls, unlike most
    // calls on a multi handle.
    if (impl_->multi) curl_multi_wakeup(impl_->multi);
}

size_t TransferScheduler::open_requests() const { return impl_->open; }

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

// One pass of the loop: takes in new files and cancels, fails stalled requests, hands out work,
// lets held requests go on, moves the network's bytes, settles the requests that ended, and then
// waits. False only when there is no multi handle to run with.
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
        // The pointer was stored by send() and leads from libcurl's handle back to the request.
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &r);
        if (r) finished(r, m->data.result);
    }
    // Connections that have just become free get new work now instead of after the wait below.
    dispatch();
    // Files that are over leave the loop.
    std::erase_if(files, [](const std::unique_ptr<FileState>& f) {
        // Requests point to their file, so a file that is over stays until its last request is
        // removed.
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
        // Both lists are swapped under one lock and the files are added first, so a cancel sent
        // right after add() finds its file. The work itself is done without the lock, and callers
        // need not wait for it.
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
            // A chunk of 0 sets no limit on the size of one request.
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
        // Rounded up, so that the loop does not wake just before the moment: 2.3 ms to go gives a
        // wait of 3 ms. A moment already past gives 0, which the end of this method raises to 1
        // ms.
        wait = std::min(wait, std::max(milliseconds(0), std::chrono::ceil<milliseconds>(t - now)));
    };
    for (const auto& f : files) {
        if (f->stage == FileState::Stage::Over) continue;
        if (f->opener_due) until(*f->opener_due);
        if (auto due = f->plan.next_due()) until(*due);
        for (const Request* r : f->requests) {
            // A held request has no due time of its own, so the loop comes back within kHeldLook
            // to see whether it may go on.
            if (r->phase == Phase::Held || r->phase == Phase::AwaitingRanges) wait = std::min(wait, kHeldLook);
        }
    }
    return std::max(wait, milliseconds(1));
}

// Hands out free connections by rank: first requests, then retries, then new ranges, and cuts of
// running segments last. Each stage begins only if the ones before it left a connection free.
void TransferScheduler::Impl::dispatch() {
    const auto now = Clock::now();
    // Every file's first request before any file's ranges.
    for (auto& f : files) {
        if (!free_connections()) return;
        // A file has one opener at a time, and after a failure the next one waits for
        // `opener_due`.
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
        // Read before resume(), since it belongs to the wait that resume() ends.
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
        // check_done() may have ended the file, and then its other due segments no longer matter.
        // The result is still true, so that the next files get their turn.
        if (f.stage != FileState::Stage::Fetching) break;
    }
    return true;
}

// New ranges while there are free connections: over one connection a file
// takes one request at a time, each for what is wanted next.
void TransferScheduler::Impl::dispatch_ranges(FileState& f) {
    // The stage is looked at in each round because a request that cannot be set up fails within
    // start_range(), which may end the file.
    while (free_connections() && f.stage == FileState::Stage::Fetching) {
        // A retry that is still waiting counts as the file's one request: nothing further on is
        // asked before it.
        if (!f.shared && (!f.requests.empty() || f.plan.next_due())) return;
        // No sliver of a shared file is left for a request of its own, but
        // for a window whose connections share less memory than that.
        auto a = f.plan.take(f.sink->limit(), f.shared ? std::min(share(), f.most) : UINT64_MAX,
                             std::min(kLeastRange, f.most));
        if (!a) return;
        // A link that was not redirected is the Hub's own URL, so the request goes there and
        // carries the token.
        start_range(f, a->id, !f.req.link->redirected);
    }
}

// Each shared file's equal share of all the work left.
uint64_t TransferScheduler::Impl::share() const {
    uint64_t work = 0;
    for (const auto& f : files) {
        // Files over one connection are left out, as their ranges are not cut to a share.
        if (f->stage == FileState::Stage::Fetching && f->shared) work += f->plan.left();
    }
    return range_share(work, connections(), kLeastRange, kMostRange);
}

// A connection that is free while nothing is left to hand out takes over
// part of a straggler's segment, where that pays.
void TransferScheduler::Impl::cut_for_idle() {
    // Each round finds the running segment with the longest time left that can be cut, and gives
    // its tail to a free connection. With 30 MiB left at 10 MiB/s (3 s) and 12 MiB left at 2 MiB/s
    // (6 s), the second is preferred although it is smaller.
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
                // A rate of 0 means too little was measured yet, and such a request is passed
                // over.
                if (rate <= 0 || seg.size() / rate <= most_time) continue;
                // Until a rate has been seen elsewhere, the new connection is taken to be as fast
                // as this one.
                const double others = rate_seen > 0 ? rate_seen : rate;
                const Straggler s{seg.begin, seg.end, rate, others, f->round_trip.count()};
                // A cut at or past the sink's limit would start a range whose bytes cannot be
                // taken yet. A segment that cannot be cut does not raise `most_time`, so a quicker
                // one may still be chosen.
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
        // Going on would choose the same segment again without end.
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
                // Waits on only while another request may still show whether the server takes
                // ranges.
                if (f->ranges == Ranges::Unknown && asking_ranges(*f, *r)) continue;
                // The server takes no ranges, or no connection could ask for one.
                if (f->ranges != Ranges::Yes) go_alone(*f, *r);
            } else {
                continue;
            }
            // Phase and time are set before the pause is lifted, because libcurl may call
            // on_body() from within curl_easy_pause(), and a new Held set there must not be
            // overwritten. The fresh time keeps the pause from counting as a stall.
            r->phase = Phase::Receiving;
            r->last_activity = Clock::now();
            // May hand the held bytes over at once (and hold them again).
            curl_easy_pause(r->easy, CURLPAUSE_CONT);
        }
    }
}

void TransferScheduler::Impl::check_stalls() {
    // A limit of 0 or less turns the check off.
    if (options.stall_seconds <= 0) return;
    const auto now = Clock::now();
    // Gathered first, since failed() may take requests off the lists walked here.
    std::vector<Request*> stalled;
    for (auto& f : files) {
        for (Request* r : f->requests) {
            // A held request is silent because it was paused on this side, not because the server
            // stopped.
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
    // "If-Range" has a meaning only together with a range, so both must be there.
    r->if_range = f.req.if_range.has_value() && f.req.first.has_value();
    launch(f, r);
}

void TransferScheduler::Impl::start_range(FileState& f, SegmentPlan::Id seg, bool via_hub) {
    auto* r = new Request;
    r->seg = seg;
    // Without a link there is only the Hub to ask.
    r->via_hub = via_hub || f.req.link->url.empty();
    // The segment as it stands now, so a retry asks only for what is still to come.
    r->asked = f.plan.segment(seg);
    r->if_range = f.req.link->dated;
    launch(f, r);
}

// Takes over `r`, which remove() deletes later. Null means that the request has already failed and
// `r` must not be used again.
Request* TransferScheduler::Impl::launch(FileState& f, Request* r) {
    r->owner = this;
    r->file = &f;
    r->first_url = r->url = r->via_hub ? f.req.hub.url : f.req.link->url;
    // Listed and counted before send(), so that a failure there is undone by remove() like that of
    // any other request.
    f.requests.push_back(r);
    ++open;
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
    // A spare handle still carries the options of its last request, and a token or range among
    // them must not reach this one.
    curl_easy_reset(r.easy);
    // A new hop: its reply starts afresh.
    r.framer = HeadFramer{};
    // The headers of earlier redirects go along, because describe_reply() looks there for a linked
    // size and ETag that the final reply lacks.
    r.head = ReplyHead{.url = r.url, .redirects = r.hops, .redirect_headers = r.redirect_headers};
    r.phase = Phase::Asking;
    r.whole = r.ends_with_connection = false;
    r.close_seen.reset();
    r.last_activity = Clock::now();
    const FileState& f = *r.file;
    HopAsk ask{.url = r.url, .range = r.asked, .ignore_length = r.ignore_length};
    // The token goes to the Hub's own URL, never to a redirect target.
    if (r.via_hub && r.hops == 0) ask.bearer = f.req.hub.token;
    // An opener sends the value given with the file's request. A range request sends the link's
    // tag, which is a date here, as start_range() sets `if_range` only for a dated link.
    if (r.if_range) ask.if_range = r.role == Role::Opener ? f.req.if_range : f.req.link->tag;
    if (!r.hop.set_up(r.easy, ask, options.ca_bundle, {&Impl::on_header, &Impl::on_body, &r})) return false;
    // Set on every hop, as the reset above cleared it; step() needs it to find the request again.
    if (curl_easy_setopt(r.easy, CURLOPT_PRIVATE, static_cast<void*>(&r)) != CURLE_OK) return false;
    return curl_multi_add_handle(multi, r.easy) == CURLM_OK;
}

void TransferScheduler::Impl::remove(Request* r) {
    FileState& f = *r->file;
    if (r->easy) {
        // The handle must leave `multi` before it becomes spare, since one that is still attached
        // cannot be added for its next request.
        curl_multi_remove_handle(multi, r->easy);
        spare.push_back(r->easy);
    }
    f.requests.remove(r);
    --open;
    // From here on pointers to the request are dead, so callers must not touch it after remove().
    delete r;
}

void TransferScheduler::Impl::stop_all(FileState& f) {
    while (!f.requests.empty()) remove(f.requests.front());
}

// Bytes a second this request brings, once it has for a while (0 before).
double TransferScheduler::Impl::rate_of(const Request& r, Clock::time_point now) const {
    if (!r.first_byte) return 0;
    const double secs = std::chrono::duration<double>(now - *r.first_byte).count();
    // Counted from the first byte, so the wait for the reply does not lower it: 20 MiB within 4 s
    // give 5 MiB/s. Before kRateAfter seconds have passed, a first burst would distort the figure.
    return secs < kRateAfter ? 0 : static_cast<double>(r.delivered) / secs;
}

// libcurl calls this on the loop's thread with the request given to set_up(). The data has no
// closing zero, hence the explicit length, and a result other than that length makes libcurl break
// off the transfer.
size_t TransferScheduler::Impl::on_header(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    return r->owner->header_line(*r, std::string_view(data, size * count));
}

// The result goes straight back to libcurl, so body() decides with it whether the transfer goes
// on, is paused or breaks off.
size_t TransferScheduler::Impl::on_body(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    return r->owner->body(*r, std::string_view(data, size * count));
}

}  // namespace kelvamoor
