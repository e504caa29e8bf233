#include "hf_downloader/scheduler.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <list>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "common/text.h"
#include "hf_downloader/http_client.h"
#include "hf_downloader/hub_error.h"
#include "hf_downloader/retry_policy.h"
#include "hf_downloader/segments.h"

namespace kelvamoor {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// Bytes handed to one connection at a time when the file does not say.
constexpr uint64_t kDefaultChunk = 32 * kMiB;
// A segment is halved for an idle connection only when both halves get
// at least this much.
constexpr uint64_t kMinSplit = kMiB;
// Largest piece of body handed over at once.
constexpr long kBufferSize = 512 * 1024;
// How often a reply held back for its sink is looked at again, besides
// the sink's own wake-up.
constexpr milliseconds kHeldLook{50};

// What went wrong with one request, for the retry policy.
enum class Fault {
    Broke,     // the connection broke off or stalled: goes on from its last byte
    Status,    // a status of 400 or more
    Mismatch,  // a reply that does not fit what was asked: asked again, none of it kept
    Changed,   // the file changed while it was being fetched
    Restart,   // the file must start over from nothing (a partial of another version)
    Final,     // not worth another try
};

struct Failure {
    Fault fault;
    RunError error;
    long status = 0;
    std::optional<std::string> retry_after = {};
};

}  // namespace

struct FileState;

// One request on one connection, followed through its redirects.
struct Transfer {
    TransferScheduler::Impl* owner = nullptr;
    FileState* file = nullptr;
    // The first request of a file, until its reply has been planned from.
    bool opener = false;
    std::optional<SegmentPlan::Id> seg;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string first_url;  // where the request started
    std::string url;        // this hop's
    int hops = 0;
    bool via_hub = false;   // it started at the file's Hub URL
    bool ignore_length = false;
    bool ends_with_connection = false;  // a reply without a length, whole until its connection closes
    std::shared_ptr<bool> close_seen;   // over TLS: whether the peer announced that close
    std::optional<ByteRange> asked;  // the range asked for
    bool if_range = false;           // with the file's date as "If-Range"
    std::string range_text;
    Headers redirect_headers;

    ReplyHead head;
    bool head_done = false;
    bool delivering = false;
    std::optional<std::string> location;
    std::optional<std::string> bad_length;
    bool redo_ignoring_length = false;
    uint64_t at = 0;         // offset of the next body byte
    uint64_t delivered = 0;  // body bytes this request brought
    bool stopped_done = false;  // stopped because its bytes are no longer wanted
    bool paused = false;        // held back until its sink takes bytes again
    bool awaiting_ranges = false;  // ... or until the server's answer to a range is known
    Clock::time_point sent = Clock::now();  // when the request went out
    std::optional<Clock::time_point> first_byte;
    std::optional<Failure> failure;
    Clock::time_point last_activity = Clock::now();
    char errbuf[CURL_ERROR_SIZE] = {};
};

struct FileState {
    TransferScheduler::FileId id = 0;
    FileRequest req;
    FileSink* sink = nullptr;
    enum class Phase { Opening, Fetching, Over } phase = Phase::Opening;
    enum class Ranges { Unknown, Yes, No } ranges = Ranges::Unknown;
    SegmentPlan plan;
    bool parallel = false;
    std::list<Transfer*> transfers;

    struct Attempts {
        int failures = 0;
        uint64_t furthest = 0;
    };
    Attempts opener_attempts;
    std::map<SegmentPlan::Id, Attempts> attempts;
    // The first request waits to be sent again.
    std::optional<Clock::time_point> opener_due;
    // Segments waiting for their next attempt: when, and whether through the Hub.
    struct Due {
        Clock::time_point when;
        bool via_hub = false;
    };
    std::map<SegmentPlan::Id, Due> due;
    int restarts = 0;
    Status outcome;
    // How long a request waited for its first byte, the last time.
    std::chrono::duration<double> round_trip{0};
};

struct TransferScheduler::Impl {
    Impl(const TransferOptions& o, TransferListener& l) : options(o), listener(l) {
        ensure_http_client();
        multi = curl_multi_init();
        if (multi) {
            // One request per connection: several files' bytes never share
            // one, since storages limit each connection.
            curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
            curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(connections()));
        }
    }
    ~Impl() {
        for (auto& f : files) stop_all(*f);
        for (CURL* h : spare) curl_easy_cleanup(h);
        if (multi) curl_multi_cleanup(multi);
    }

    unsigned connections() const { return std::max(1u, options.connections); }

    // --- the loop ---------------------------------------------------------

    bool step();
    void absorb_inbox();
    void dispatch();
    void check_stalls();
    void resume_paused();
    void finished(Transfer* t, CURLcode rc);
    milliseconds timeout() const;

    // --- requests ---------------------------------------------------------

    Transfer* start(FileState& f, bool opener, std::optional<SegmentPlan::Id> seg, bool via_hub);
    bool send(Transfer& t);
    void remove(Transfer* t);
    void stop_all(FileState& f);

    static CURLcode on_tls_context(CURL* easy, void* ctx, void* user);
    // A reply that ends with its connection, over TLS: watched for the
    // close the peer announces.
    void watch_tls_close(Transfer& t);
    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);
    size_t header_line(Transfer& t, std::string_view line);
    size_t body(Transfer& t, std::string_view piece);
    std::optional<Failure> accept_head(Transfer& t);
    std::optional<Failure> accept_opener(Transfer& t, const RemoteFile& reply);
    std::optional<Failure> accept_range(Transfer& t, const RemoteFile& reply);
    Status replan(FileState& f, const RemoteFile& reply, uint64_t first);
    void go_on_alone(FileState& f, Transfer& keep);
    // Whether a request of the file other than `besides` waits for the
    // server's answer to a range.
    bool asking_ranges(const FileState& f, const Transfer& besides) const;

    // --- outcomes ---------------------------------------------------------

    void failed(Transfer* t, Failure failure);
    void segment_over(Transfer* t);
    void restart(FileState& f, Clock::time_point when);
    void finish_file(FileState& f, Status outcome);
    void check_done(FileState& f);

    const TransferOptions options;
    TransferListener& listener;
    CURLM* multi = nullptr;
    std::vector<CURL*> spare;
    std::vector<std::unique_ptr<FileState>> files;  // in the order they came
    size_t active = 0;
    uint64_t files_over = 0;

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

TransferScheduler::TransferScheduler(const TransferOptions& options, TransferListener& listener)
    : impl_(std::make_unique<Impl>(options, listener)) {}

TransferScheduler::~TransferScheduler() {
    if (impl_->loop.joinable()) {
        {
            std::lock_guard lock(impl_->mu);
            impl_->quit = true;
        }
        wake();
        impl_->loop.join();
    }
}

TransferScheduler::FileId TransferScheduler::add(FileRequest request, FileSink& sink) {
    auto f = std::make_unique<FileState>();
    f->req = std::move(request);
    f->sink = &sink;
    FileId id;
    {
        std::lock_guard lock(impl_->mu);
        id = f->id = impl_->next_id++;
        impl_->incoming.push_back(std::move(f));
    }
    wake();
    return id;
}

Status TransferScheduler::run(FileId id) {
    // The loop on its own thread: only waiting is left to do.
    if (impl_->loop.joinable()) return wait(id);
    for (;;) {
        {
            std::lock_guard lock(impl_->mu);
            if (auto it = impl_->outcomes.find(id); it != impl_->outcomes.end()) {
                Status st = std::move(it->second);
                impl_->outcomes.erase(it);
                return st;
            }
        }
        if (!impl_->step()) return fail(HubError{HubFault::ClientDown});
    }
}

void TransferScheduler::start() {
    impl_->loop = std::thread([impl = impl_.get()] {
        for (;;) {
            {
                std::lock_guard lock(impl->mu);
                if (impl->quit) break;
            }
            if (!impl->step()) {
                // The client cannot run: every file fails.
                std::lock_guard lock(impl->mu);
                for (auto& f : impl->incoming) impl->outcomes[f->id] = fail(HubError{HubFault::ClientDown});
                impl->incoming.clear();
                impl->over_cv.notify_all();
                std::this_thread::sleep_for(milliseconds(100));
            }
        }
        for (auto& f : impl->files) {
            if (f->phase != FileState::Phase::Over) {
                impl->finish_file(*f, fail(HubError{.fault = HubFault::Interrupted, .file = f->req.hub.name}));
            }
        }
    });
}

Status TransferScheduler::wait(FileId id) {
    std::unique_lock lock(impl_->mu);
    impl_->over_cv.wait(lock, [&] { return impl_->outcomes.contains(id); });
    Status st = std::move(impl_->outcomes[id]);
    impl_->outcomes.erase(id);
    return st;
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

bool TransferScheduler::Impl::step() {
    if (!multi) return false;
    const uint64_t over_before = files_over;
    absorb_inbox();
    check_stalls();
    dispatch();
    resume_paused();
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
        if (t) finished(t, m->data.result);
    }
    dispatch();
    // Files that are over leave the loop.
    std::erase_if(files, [](const std::unique_ptr<FileState>& f) {
        return f->phase == FileState::Phase::Over && f->transfers.empty();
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
        if (f->req.link && !f->req.link->url.empty()) {
            // Known already: its ranges are fetched from where it lies.
            f->phase = FileState::Phase::Fetching;
            f->ranges = FileState::Ranges::Yes;
            f->parallel = f->req.parallel && connections() > 1;
            f->plan = SegmentPlan({f->req.chunk ? f->req.chunk : kDefaultChunk, kMinSplit});
            f->plan.reset(f->req.wanted);
        }
        files.push_back(std::move(f));
    }
    for (FileId id : off) {
        for (auto& f : files) {
            if (f->id == id && f->phase != FileState::Phase::Over) {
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
        if (f->phase == FileState::Phase::Over) continue;
        if (f->opener_due) until(*f->opener_due);
        for (const auto& [id, d] : f->due) until(d.when);
        // Held back: its sink wakes the loop, and is asked again now and then.
        for (const Transfer* t : f->transfers) {
            if (t->paused) wait = std::min(wait, kHeldLook);
        }
    }
    return std::max(wait, milliseconds(1));
}

bool TransferScheduler::Impl::asking_ranges(const FileState& f, const Transfer& besides) const {
    if (!f.due.empty()) return true;
    for (const Transfer* t : f.transfers) {
        if (t != &besides && t->asked && !t->head_done && !t->failure) return true;
    }
    return false;
}

void TransferScheduler::Impl::resume_paused() {
    for (auto& f : files) {
        for (Transfer* t : f->transfers) {
            if (!t->paused) continue;
            if (t->awaiting_ranges ? f->ranges == FileState::Ranges::Unknown && asking_ranges(*f, *t)
                                   : !f->sink->taking(t->at)) {
                continue;
            }
            t->paused = false;
            t->last_activity = Clock::now();
            // May hand the held bytes over at once (and pause again).
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
    }
}

void TransferScheduler::Impl::check_stalls() {
    if (options.stall_seconds <= 0) return;
    const auto now = Clock::now();
    std::vector<Transfer*> stalled;
    for (auto& f : files) {
        for (Transfer* t : f->transfers) {
            if (!t->paused && now - t->last_activity >= std::chrono::seconds(options.stall_seconds)) {
                stalled.push_back(t);
            }
        }
    }
    for (Transfer* t : stalled) {
        failed(t, Failure{Fault::Broke, hub_error({.fault = HubFault::Stalled,
                                                   .url = t->url,
                                                   .count = static_cast<uint64_t>(options.stall_seconds)})});
    }
}

void TransferScheduler::Impl::dispatch() {
    const auto now = Clock::now();
    for (auto& fp : files) {
        FileState& f = *fp;
        if (active >= connections()) return;
        if (f.phase == FileState::Phase::Over) continue;
        if (f.phase == FileState::Phase::Opening) {
            if (f.transfers.empty() && (!f.opener_due || *f.opener_due <= now)) {
                f.opener_due.reset();
                start(f, true, std::nullopt, true);
            }
            continue;  // nothing else before the first reply is planned
        }
        // Segments whose next attempt is due, in file order.
        std::vector<std::pair<uint64_t, SegmentPlan::Id>> ready;
        for (const auto& [id, d] : f.due) {
            if (d.when <= now) ready.push_back({f.plan.segment(id).begin, id});
        }
        std::sort(ready.begin(), ready.end());
        for (const auto& [pos, id] : ready) {
            if (active >= connections()) return;
            const bool via_hub = f.due[id].via_hub;
            f.due.erase(id);
            f.plan.set_waiting(id, false);
            const ByteRange left = f.plan.segment(id);
            if (left.begin >= left.end) {
                // Everything it was to bring came before it broke.
                f.plan.release(id);
                check_done(f);
                if (f.phase != FileState::Phase::Fetching) break;
                continue;
            }
            start(f, false, id, via_hub);
        }
        // New work while there are free connections.
        while (active < connections() && f.phase == FileState::Phase::Fetching) {
            if (!f.parallel && (!f.transfers.empty() || !f.due.empty())) break;
            auto a = f.plan.next(f.sink->limit(), [&](SegmentPlan::Id id) -> uint64_t {
                // What the segment's connection brings in one round trip, at its pace so far.
                for (const Transfer* t : f.transfers) {
                    if (t->seg != id || !t->first_byte) continue;
                    const double secs = std::chrono::duration<double>(now - *t->first_byte).count();
                    if (secs < 0.1) return 0;
                    return static_cast<uint64_t>(static_cast<double>(t->delivered) / secs * f.round_trip.count());
                }
                return 0;
            });
            if (!a) break;
            start(f, false, a->id, !f.req.link->redirected);
        }
    }
}

// --- requests -------------------------------------------------------------

Transfer* TransferScheduler::Impl::start(FileState& f, bool opener, std::optional<SegmentPlan::Id> seg,
                                         bool via_hub) {
    auto* t = new Transfer;
    t->owner = this;
    t->file = &f;
    t->opener = opener;
    t->seg = seg;
    t->via_hub = via_hub || f.req.link->url.empty();
    t->first_url = t->url = t->via_hub ? f.req.hub.url : f.req.link->url;
    if (opener) {
        t->asked = f.req.first;
        t->if_range = f.req.if_range.has_value() && f.req.first.has_value();
    } else if (seg) {
        t->asked = f.plan.segment(*seg);
        t->if_range = f.req.link->dated;
    }
    f.transfers.push_back(t);
    ++active;
    open_now = active;
    if (!send(*t)) {
        failed(t, Failure{Fault::Final, hub_error({HubFault::ClientSetup})});
        return nullptr;
    }
    return t;
}

bool TransferScheduler::Impl::send(Transfer& t) {
    if (!t.easy) {
        if (!spare.empty()) {
            t.easy = spare.back();
            spare.pop_back();
            curl_easy_reset(t.easy);
        } else {
            t.easy = curl_easy_init();
        }
    } else {
        curl_easy_reset(t.easy);
    }
    if (!t.easy) return false;
    if (t.headers) {
        curl_slist_free_all(t.headers);
        t.headers = nullptr;
    }
    // A new hop: its reply starts afresh.
    t.head = ReplyHead{.url = t.url, .redirects = t.hops, .redirect_headers = t.redirect_headers};
    t.head_done = t.delivering = t.ends_with_connection = false;
    t.close_seen.reset();
    t.location.reset();
    t.bad_length.reset();
    t.last_activity = Clock::now();
    t.errbuf[0] = 0;

    auto add_header = [&](const std::string& line) {
        curl_slist* l = curl_slist_append(t.headers, line.c_str());
        if (!l) return false;
        t.headers = l;
        return true;
    };
    const FileState& f = *t.file;
    // The token goes to the Hub's own URL, never to a redirect target.
    if (t.via_hub && t.hops == 0 && f.req.hub.token && !add_header("Authorization: Bearer " + *f.req.hub.token)) {
        return false;
    }
    if (t.if_range) {
        const std::string& date = t.opener ? *f.req.if_range : *f.req.link->tag;
        if (!add_header("If-Range: " + date)) return false;
    }
    t.range_text.clear();
    if (t.asked) {
        t.range_text = std::to_string(t.asked->begin) + "-";
        if (t.asked->end != kOpenEnd) t.range_text += std::to_string(t.asked->end - 1);
    }

    CURL* h = t.easy;
    CURLcode set = CURLE_OK;
    auto opt = [&](CURLoption o, auto v) {
        if (set == CURLE_OK) set = curl_easy_setopt(h, o, v);
    };
    opt(CURLOPT_PRIVATE, static_cast<void*>(&t));
    opt(CURLOPT_ERRORBUFFER, t.errbuf);
    opt(CURLOPT_URL, t.url.c_str());
    opt(CURLOPT_HTTPGET, 1L);
    opt(CURLOPT_USERAGENT, user_agent().data());
    if (t.headers) opt(CURLOPT_HTTPHEADER, t.headers);
    if (!t.range_text.empty()) opt(CURLOPT_RANGE, t.range_text.c_str());
    if (t.ignore_length) opt(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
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
    if (options.ca_bundle) opt(CURLOPT_CAINFO, options.ca_bundle->c_str());
    // A TLS stream that ends without TLS's closing message was cut, which
    // for a reply without a length would pass for its end: its connections
    // are watched for that message. A TLS library other than OpenSSL has no
    // such hook (and is left as it is).
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_tls_context) != CURLE_OK) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    }
    opt(CURLOPT_BUFFERSIZE, kBufferSize);
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_HEADERFUNCTION, &Impl::on_header);
    opt(CURLOPT_HEADERDATA, &t);
    opt(CURLOPT_WRITEFUNCTION, &Impl::on_body);
    opt(CURLOPT_WRITEDATA, &t);
    if (set != CURLE_OK) return false;
    return curl_multi_add_handle(multi, h) == CURLM_OK;
}

void TransferScheduler::Impl::remove(Transfer* t) {
    FileState& f = *t->file;
    if (t->easy) {
        curl_multi_remove_handle(multi, t->easy);
        spare.push_back(t->easy);
    }
    if (t->headers) curl_slist_free_all(t->headers);
    f.transfers.remove(t);
    --active;
    open_now = active;
    delete t;
}

void TransferScheduler::Impl::stop_all(FileState& f) {
    while (!f.transfers.empty()) remove(f.transfers.front());
}

namespace {

// Whether the peer of a TLS connection has announced its close, as a
// flag shared by the request that reads from it and the connection's
// TLS state (which the HTTP client may free first).
using CloseSeen = std::shared_ptr<bool>;

// The slot of a TLS connection that holds its CloseSeen.
int close_seen_slot() {
    static const int slot = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<CloseSeen*>(ptr);
        });
    return slot;
}

void on_tls_message(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
    const auto* b = static_cast<const unsigned char*>(buf);
    if (write_p || content_type != SSL3_RT_ALERT || len < 2 || b[1] != SSL_AD_CLOSE_NOTIFY) return;
    if (auto* seen = static_cast<CloseSeen*>(SSL_get_ex_data(ssl, close_seen_slot()))) **seen = true;
}

}  // namespace

CURLcode TransferScheduler::Impl::on_tls_context(CURL*, void* ctx, void*) {
    SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(ctx), on_tls_message);
    return CURLE_OK;
}

void TransferScheduler::Impl::watch_tls_close(Transfer& t) {
    if (t.close_seen) return;
    struct curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
        return;
    }
    auto* ssl = static_cast<SSL*>(info->internals);
    const int slot = close_seen_slot();
    delete static_cast<CloseSeen*>(SSL_get_ex_data(ssl, slot));  // an earlier request's on this connection
    t.close_seen = std::make_shared<bool>(false);
    SSL_set_ex_data(ssl, slot, new CloseSeen(t.close_seen));
}

size_t TransferScheduler::Impl::on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return t->owner->header_line(*t, std::string_view(data, size * count));
}

size_t TransferScheduler::Impl::on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return t->owner->body(*t, std::string_view(data, size * count));
}

// --- replies --------------------------------------------------------------

namespace {

bool blank_line(std::string_view line) {
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

size_t TransferScheduler::Impl::header_line(Transfer& t, std::string_view line) {
    const size_t len = line.size();
    t.last_activity = Clock::now();
    if (t.stopped_done) return 0;
    if (t.head_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
        t.head.headers.clear();  // a new status line: an interim reply's headers go
        t.bad_length.reset();
        return len;
    }
    if (!blank_line(line)) {
        if (auto kv = split_header_line(line)) {
            unsigned long long n = 0;
            if (same_name(kv->first, "content-length") && !parse_plain_u64(kv->second, n)) {
                t.bad_length = kv->second;
                // The client would cut the body at the number's first digits:
                // ask again, framing the body without it.
                if (!t.ignore_length) {
                    t.redo_ignoring_length = true;
                    return 0;
                }
            }
            t.head.headers.push_back(std::move(*kv));
        }
        return len;
    }
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // interim reply, the real one follows
    t.head.status = code;
    t.head_done = true;
    auto status_error = [&] {
        return hub_error({.fault = HubFault::Status,
                          .url = t.url,
                          .first_url = t.hops > 0 ? t.first_url : std::string(),
                          .status = code});
    };
    if (code >= 400) {
        Failure f{Fault::Status, status_error(), code};
        if (auto ra = t.head.header("retry-after")) f.retry_after = std::string(*ra);
        t.failure = std::move(f);
        return 0;  // the error body is not wanted
    }
    if (code >= 300) {
        if (is_redirect_status(code)) {
            if (auto loc = t.head.header("location"); loc && !loc->empty()) {
                t.location = std::string(*loc);
                return 0;  // followed with a new request
            }
        }
        // A redirect that leads nowhere is no content.
        t.failure = Failure{Fault::Final, status_error(), code};
        return 0;
    }
    if (t.bad_length) {
        long version = 0;
        curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
        const auto connection = t.head.header("connection");
        const auto encoding = t.head.header("transfer-encoding");
        const bool framed = version != CURL_HTTP_VERSION_1_1 || (connection && header_lists(*connection, "close")) ||
                            (encoding && header_lists(*encoding, "chunked"));
        if (!framed) {
            t.failure = Failure{Fault::Final, hub_error({.fault = HubFault::BadLength, .url = t.url, .text = *t.bad_length})};
            return 0;
        }
    }
    {
        // HTTP/1 without a length or chunks: the body is all the connection brings.
        long version = 0;
        curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
        const auto encoding = t.head.header("transfer-encoding");
        t.ends_with_connection = (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) &&
                                 (t.bad_length || !t.head.header("content-length")) &&
                                 !(encoding && header_lists(*encoding, "chunked"));
        if (t.ends_with_connection) watch_tls_close(t);
    }
    if (auto f = accept_head(t)) {
        t.failure = std::move(*f);
        return 0;
    }
    return t.stopped_done ? 0 : len;
}

namespace {

// A range reply whose length is not its range's: its framing cannot be
// trusted, nor the bytes it brings.
std::optional<Failure> span_mismatch(const Transfer& t, const RemoteFile& reply) {
    if (reply.encoded || !reply.range || !reply.announced) return std::nullopt;
    const uint64_t span = reply.range->last - reply.range->first + 1;
    if (*reply.announced == span) return std::nullopt;
    return Failure{Fault::Mismatch,
                   hub_error({.fault = HubFault::SpanDiffers, .url = t.url, .count = *reply.announced, .of = span})};
}

// A whole reply of another length than the file, or a ranged one whose
// total is not the file's size: the bytes are not the file's.
std::optional<Failure> length_mismatch(const Transfer& t, const RemoteFile& reply, std::optional<uint64_t> size) {
    if (reply.encoded || !size) return std::nullopt;
    if (t.head.status == 206) {
        if (reply.range && reply.range->total != *size) {
            return Failure{Fault::Mismatch, hub_error({.fault = HubFault::TotalDiffers,
                                                       .url = t.url,
                                                       .count = reply.range->total,
                                                       .of = *size})};
        }
        return span_mismatch(t, reply);
    }
    if (reply.announced && *reply.announced != *size) {
        return Failure{Fault::Mismatch, hub_error({.fault = HubFault::LengthDiffers,
                                                   .url = t.url,
                                                   .count = *reply.announced,
                                                   .of = *size})};
    }
    return std::nullopt;
}

std::optional<Failure> wrong_range(const Transfer& t) {
    return Failure{Fault::Mismatch, hub_error({.fault = HubFault::WrongRange,
                                               .url = t.url,
                                               .text = std::string(t.head.header("content-range").value_or(""))})};
}

}  // namespace

std::optional<Failure> TransferScheduler::Impl::accept_head(Transfer& t) {
    const RemoteFile reply = describe_reply(t.head);
    return t.opener ? accept_opener(t, reply) : accept_range(t, reply);
}

std::optional<Failure> TransferScheduler::Impl::accept_opener(Transfer& t, const RemoteFile& reply) {
    FileState& f = *t.file;
    const bool partial = t.head.status == 206;
    if (partial && (!reply.range || !t.asked || reply.range->first != t.asked->begin)) return wrong_range(t);
    if (auto m = length_mismatch(t, reply, reply.size)) return m;
    if (partial) f.ranges = FileState::Ranges::Yes;
    else if (t.asked) f.ranges = FileState::Ranges::No;  // a range was asked and the whole file came
    const uint64_t first = partial ? reply.range->first : 0;
    *f.req.link = reply;
    if (auto st = replan(f, reply, first); !st) return Failure{Fault::Final, st.error()};
    t.opener = false;  // planned: from here on a request like any other
    auto a = f.plan.claim(first);
    if (!a) {
        // Nothing from here on is wanted: other connections take what is.
        t.stopped_done = true;
        return std::nullopt;
    }
    t.seg = a->id;
    t.at = first;
    t.delivering = true;
    return std::nullopt;
}

std::optional<Failure> TransferScheduler::Impl::accept_range(Transfer& t, const RemoteFile& reply) {
    FileState& f = *t.file;
    RemoteFile& link = *f.req.link;
    const RunError changed = hub_error({.fault = HubFault::Changed, .file = f.req.hub.name});
    if (!t.seg || !f.plan.has(*t.seg)) {
        t.stopped_done = true;
        return std::nullopt;
    }
    if (t.head.status == 206) {
        if (!reply.range || !t.asked || reply.range->first != t.asked->begin) return wrong_range(t);
        if (link.size && reply.range->total != *link.size) return Failure{Fault::Changed, changed};
        if (auto m = span_mismatch(t, reply)) return m;
        if (t.via_hub) {
            if (link.tag && reply.tag && *link.tag != *reply.tag) return Failure{Fault::Changed, changed};
            // A renewed link serves the next requests, with the ETag it came with.
            link.url = reply.url;
            link.redirected = reply.redirected;
            link.etag = reply.etag;
        } else if (link.etag && reply.etag && *link.etag != *reply.etag) {
            return Failure{Fault::Changed, changed};
        }
        if (f.ranges == FileState::Ranges::Unknown) f.ranges = FileState::Ranges::Yes;
        t.at = t.asked->begin;
        t.delivering = true;
        return std::nullopt;
    }
    // The whole file, though a range was asked.
    if (t.if_range) return Failure{Fault::Changed, changed};  // the version date no longer holds
    if (f.transfers.size() == 1 && f.due.empty() && f.ranges != FileState::Ranges::Yes) {
        // The file's only request: it starts over from this reply.
        if (auto m = length_mismatch(t, reply, link.size)) return m;
        f.ranges = FileState::Ranges::No;
        *f.req.link = reply;
        if (auto st = replan(f, reply, 0); !st) return Failure{Fault::Final, st.error()};
        auto a = f.plan.claim(0);
        if (!a) {
            t.stopped_done = true;
            return std::nullopt;
        }
        f.attempts[a->id] = f.attempts[*t.seg];
        t.seg = a->id;
        t.at = 0;
        t.delivering = true;
        return std::nullopt;
    }
    if (f.ranges != FileState::Ranges::Yes) {
        // The server ignores ranges: the first request goes on alone, and
        // nobody else asks for a range of this file again.
        f.ranges = FileState::Ranges::No;
        if (f.parallel) f.sink->alone();
        f.parallel = false;
        for (const auto& [id, d] : f.due) f.plan.release(id);
        f.due.clear();
        t.stopped_done = true;
        return std::nullopt;
    }
    return Failure{Fault::Mismatch, hub_error({.fault = HubFault::NotRanged, .url = t.url, .status = t.head.status})};
}

Status TransferScheduler::Impl::replan(FileState& f, const RemoteFile& reply, uint64_t first) {
    f.parallel = f.req.parallel && connections() > 1 && reply.size && !reply.encoded &&
                 *reply.size >= options.parallel_min && f.ranges != FileState::Ranges::No;
    auto wanted = f.sink->plan(reply, first, f.parallel);
    if (!wanted) return std::unexpected(wanted.error());
    uint64_t chunk = kOpenEnd;
    if (f.parallel && f.req.chunk) {
        chunk = f.req.chunk;
    } else if (f.parallel) {
        // An equal share for every connection, so that they end together,
        // but no more than a chunk: the bytes still arrive roughly in order.
        uint64_t total = 0;
        for (const auto& r : *wanted) total += r.size();
        chunk = std::clamp<uint64_t>((total + connections() - 1) / connections(), kMinSplit, kDefaultChunk);
    }
    f.plan.configure({chunk, kMinSplit});
    f.plan.reset(*wanted);
    f.due.clear();
    f.phase = FileState::Phase::Fetching;
    return {};
}

void TransferScheduler::Impl::go_on_alone(FileState& f, Transfer& keep) {
    // Called from a reply's callback: the others are only told to stop, and
    // leave at their next word.
    f.ranges = FileState::Ranges::No;
    if (f.parallel) f.sink->alone();
    f.parallel = false;
    for (Transfer* other : f.transfers) {
        if (other == &keep) continue;
        other->stopped_done = true;
        if (other->seg) f.plan.release(*other->seg);
        other->seg.reset();
    }
    for (const auto& [id, d] : f.due) f.plan.release(id);
    f.due.clear();
    f.plan.extend(*keep.seg);
}

size_t TransferScheduler::Impl::body(Transfer& t, std::string_view piece) {
    const size_t len = piece.size();
    if (t.stopped_done) return 0;
    if (!t.delivering || len == 0) return len;
    t.last_activity = Clock::now();
    FileState& f = *t.file;
    if (f.phase != FileState::Phase::Fetching || !t.seg || !f.plan.has(*t.seg)) {
        t.stopped_done = true;
        return 0;
    }
    if (!t.first_byte) {
        t.first_byte = t.last_activity;
        f.round_trip = *t.first_byte - t.sent;
    }
    if (!f.sink->taking(t.at)) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;  // the client keeps these bytes for later
    }
    ByteRange seg = f.plan.segment(*t.seg);
    const bool whole = t.head.status != 206;
    if (whole && f.ranges != FileState::Ranges::Yes && seg.end - t.at < len) {
        if (f.ranges == FileState::Ranges::Unknown && f.parallel && !t.awaiting_ranges) {
            // Whether this request goes on alone depends on what the server
            // answers to the ranges the other connections ask: it waits for
            // that (it goes on at once when none could ask).
            t.paused = t.awaiting_ranges = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t.awaiting_ranges = false;
        // The whole file from a server that does not take ranges: this
        // request goes on alone, through to the end.
        go_on_alone(f, t);
        seg = f.plan.segment(*t.seg);
    }
    const uint64_t take = std::min<uint64_t>(len, seg.end - t.at);
    if (take > 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
        if (auto st = f.sink->write_at(t.at, std::span(p, take)); !st) {
            t.failure = Failure{Fault::Final, st.error()};
            return 0;
        }
        f.plan.arrived(*t.seg, take);
        t.at += take;
        t.delivered += take;
        if (f.req.link->encoded) {
            curl_off_t wire = 0;
            if (curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &wire) == CURLE_OK) {
                f.sink->encoded_bytes(static_cast<uint64_t>(wire));
            }
        }
    }
    if (take < len) {
        const auto& size = f.req.link->size;
        if (size && seg.end == *size) {
            // More body than the file has: never cut silently.
            t.failure = Failure{Fault::Mismatch, hub_error({.fault = HubFault::LongerThanFile, .url = t.url, .count = *size})};
            return 0;
        }
        t.stopped_done = true;  // the rest of the reply belongs to another connection now
        return 0;
    }
    if (t.at == seg.end && (!t.asked || t.asked->end > seg.end) && (!whole || f.ranges == FileState::Ranges::Yes)) {
        // Its segment was shortened for another connection: done here.
        const auto& size = f.req.link->size;
        if (!size || seg.end < *size) {
            t.stopped_done = true;
            return 0;
        }
    }
    return len;
}

// --- outcomes -------------------------------------------------------------

void TransferScheduler::Impl::finished(Transfer* t, CURLcode rc) {
    FileState& f = *t->file;
    if (!t->failure && !t->stopped_done &&
        (t->redo_ignoring_length || (rc == CURLE_WEIRD_SERVER_REPLY && !t->head_done && !t->ignore_length))) {
        // A Content-Length the client could not read (or read only in part).
        t->ignore_length = true;
        t->redo_ignoring_length = false;
        curl_multi_remove_handle(multi, t->easy);
        if (!send(*t)) failed(t, Failure{Fault::Final, hub_error({HubFault::ClientSetup})});
        return;
    }
    if (t->location && !t->failure) {
        if (t->hops == kMaxRedirects) {
            failed(t, Failure{Fault::Final, hub_error({.fault = HubFault::TooManyRedirects,
                                                       .url = t->first_url,
                                                       .count = kMaxRedirects})});
            return;
        }
        auto next = resolve_location(t->url, *t->location);
        if (!next) {
            failed(t, Failure{Fault::Final, next.error()});
            return;
        }
        for (auto& kv : t->head.headers) t->redirect_headers.push_back(std::move(kv));
        t->url = std::move(*next);
        ++t->hops;
        curl_multi_remove_handle(multi, t->easy);
        if (!send(*t)) failed(t, Failure{Fault::Final, hub_error({HubFault::ClientSetup})});
        return;
    }
    if (t->failure) {
        failed(t, std::move(*t->failure));
        return;
    }
    if (t->stopped_done) {
        segment_over(t);
        return;
    }
    if (rc != CURLE_OK) {
        RunError e = hub_error({.fault = HubFault::Transport,
                                .text = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(rc))});
        // Used before: the request reached a server, over no new connection.
        long connects = 1;
        const char* ip = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
        curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_IP, &ip);
        const bool reused = connects == 0 && ip && *ip;
        failed(t, Failure{is_transient_transport(rc, reused) ? Fault::Broke : Fault::Final, std::move(e)});
        return;
    }
    if (!t->delivering) {
        failed(t, Failure{Fault::Final, hub_error({.fault = HubFault::NoHead, .url = t->url})});
        return;
    }
    if (t->ends_with_connection && t->close_seen && !*t->close_seen) {
        // Its connection ended without TLS's closing message: cut.
        failed(t, Failure{Fault::Restart, hub_error({.fault = HubFault::TlsCut, .url = t->url, .count = t->at})});
        return;
    }
    // The reply ended where it said it would.
    if (t->seg && f.plan.has(*t->seg)) {
        const ByteRange seg = f.plan.segment(*t->seg);
        if (seg.begin < seg.end) {
            if (seg.end == kOpenEnd) {
                // A file of unknown size ends with its body.
                f.plan.reset({});
            } else if (t->head.status != 206) {
                // A whole reply that ended short of the file is not the file.
                failed(t, Failure{Fault::Restart, hub_error({.fault = HubFault::EndedShort,
                                                             .url = t->url,
                                                             .count = t->at,
                                                             .of = seg.end})});
                return;
            }
            // A ranged reply that brought less than asked: the rest is asked again.
        }
    }
    segment_over(t);
}

void TransferScheduler::Impl::failed(Transfer* t, Failure fl) {
    FileState& f = *t->file;
    const bool opener = t->opener;
    const std::optional<SegmentPlan::Id> seg = t->seg && f.plan.has(*t->seg) ? t->seg : std::nullopt;
    const bool via_hub = t->via_hub;
    const bool asked_range = t->asked.has_value();
    // The request failed at a storage link: one the Hub's redirect gave it,
    // or the file's link from an earlier one.
    const bool on_storage = t->hops > 0 || (!via_hub && f.req.link->redirected);
    FileState::Attempts* a = opener ? &f.opener_attempts : seg ? &f.attempts[*seg] : nullptr;
    bool progressed = false;
    if (a && seg) {
        const uint64_t pos = f.plan.segment(*seg).begin;
        progressed = t->delivered > 0 && pos > a->furthest;
        a->furthest = std::max(a->furthest, pos);
    }
    remove(t);
    if (f.phase == FileState::Phase::Over) return;
    if (f.req.whole_only && (fl.fault == Fault::Broke || fl.fault == Fault::Mismatch)) fl.fault = Fault::Restart;
    if (!a) {
        // A request whose bytes were no longer wanted.
        check_done(f);
        return;
    }
    switch (fl.fault) {
        case Fault::Final:
        case Fault::Changed:
            finish_file(f, std::unexpected(std::move(fl.error)));
            return;
        case Fault::Status:
            if (opener && asked_range && fl.status == 416) {
                // A partial file longer than the file is now: it starts over.
                if (++f.restarts > 2) break;
                restart(f, Clock::now());
                return;
            }
            if (on_storage && (fl.status == 403 || fl.status == 404 || fl.status == 410)) {
                // A storage link that expired or was refused: asked from the Hub anew.
                if (++a->failures >= options.attempts) break;
                if (opener) {
                    f.opener_due = Clock::now();
                } else {
                    f.plan.set_waiting(*seg, true);
                    f.due[*seg] = FileState::Due{Clock::now(), true};
                }
                return;
            }
            if (!is_transient_status(fl.status)) {
                finish_file(f, std::unexpected(std::move(fl.error)));
                return;
            }
            [[fallthrough]];
        case Fault::Broke:
        case Fault::Mismatch:
        case Fault::Restart: {
            if (progressed) a->failures = 0;
            if (++a->failures >= options.attempts) break;
            std::optional<milliseconds> asked;
            if (fl.retry_after) asked = parse_retry_after(*fl.retry_after, std::time(nullptr));
            const milliseconds delay = backoff_delay(a->failures, options.backoff_base, asked);
            listener.retrying(RetryNotice{f.req.hub.name, fl.error, a->failures, options.attempts - 1, delay});
            const auto when = Clock::now() + delay;
            if (fl.fault == Fault::Restart) {
                restart(f, when);
            } else if (opener) {
                f.opener_due = when;
            } else {
                f.plan.set_waiting(*seg, true);
                f.due[*seg] = FileState::Due{when, false};
            }
            return;
        }
    }
    finish_file(f, std::unexpected(std::move(fl.error)));
}

void TransferScheduler::Impl::restart(FileState& f, Clock::time_point when) {
    stop_all(f);
    const int failures = f.opener_attempts.failures + (f.attempts.empty() ? 0 : f.attempts.begin()->second.failures);
    f.phase = FileState::Phase::Opening;
    f.ranges = FileState::Ranges::Unknown;
    f.req.first.reset();
    f.req.if_range.reset();
    *f.req.link = RemoteFile{};
    f.plan.reset({});
    f.attempts.clear();
    f.due.clear();
    f.opener_attempts.failures = failures;
    f.opener_due = when;
}

void TransferScheduler::Impl::segment_over(Transfer* t) {
    FileState& f = *t->file;
    const auto seg = t->seg;
    remove(t);
    if (seg && f.plan.has(*seg)) {
        const ByteRange r = f.plan.segment(*seg);
        f.plan.release(*seg);
        if (r.begin >= r.end) f.attempts.erase(*seg);
    }
    check_done(f);
}

void TransferScheduler::Impl::check_done(FileState& f) {
    if (f.phase == FileState::Phase::Fetching && f.transfers.empty() && f.due.empty() && f.plan.done()) {
        finish_file(f, {});
    }
}

void TransferScheduler::Impl::finish_file(FileState& f, Status outcome) {
    stop_all(f);
    f.phase = FileState::Phase::Over;
    ++files_over;
    f.sink->over(outcome);
    {
        std::lock_guard lock(mu);
        outcomes[f.id] = std::move(outcome);
    }
    over_cv.notify_all();
}

}  // namespace kelvamoor
