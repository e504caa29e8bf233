// The transfer scheduler's own state, shared by its two halves: the loop
// with its requests (scheduler.cpp), and what replies and failures mean
// for them (scheduler_replies.cpp). Not for use outside the scheduler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "hf_downloader/easy_request.h"
#include "hf_downloader/reply_check.h"
#include "hf_downloader/retry_policy.h"
#include "hf_downloader/scheduler.h"
#include "hf_downloader/hub_error.h"
#include "hf_downloader/segments.h"

namespace kelvamoor {

namespace scheduling {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// The least a connection is handed at once: a request costs a round trip.
constexpr uint64_t kLeastRange = kMiB;
// The most: the bytes then come roughly in file order, as the hash beside a
// download and a streaming reader want them.
constexpr uint64_t kMostRange = 32 * kMiB;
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

inline Failure failure(Fault fault, HubError e) { return Failure{fault, hub_error(std::move(e))}; }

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

}  // namespace scheduling

struct TransferScheduler::Impl {
    using Clock = scheduling::Clock;
    using Request = scheduling::Request;
    using FileState = scheduling::FileState;
    using Failure = scheduling::Failure;
    using milliseconds = scheduling::milliseconds;

    Impl(const TransferOptions& o, TransferListener& l);
    ~Impl();

    unsigned connections() const { return std::max(1u, options.connections); }
    size_t free_connections() const {
        const size_t busy = open.load(std::memory_order_relaxed);
        return connections() > busy ? connections() - busy : 0;
    }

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
    void one_stream(FileState& f, const Request& keep);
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
    // Requests open now (written on the loop's thread, read by tests from any).
    std::atomic<size_t> open{0};
    uint64_t files_over = 0;
    double rate_seen = 0;  // bytes a second, of the requests that ended lately

    // Shared with other threads.
    mutable std::mutex mu;
    std::condition_variable over_cv;
    std::vector<std::unique_ptr<FileState>> incoming;
    std::vector<FileId> cancels;
    std::map<FileId, Status> outcomes;
    FileId next_id = 1;
    bool quit = false;
    std::thread loop;
};


}  // namespace kelvamoor
