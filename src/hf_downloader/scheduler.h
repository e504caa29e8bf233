// The transfer scheduler: every request to the Hub and its storage goes
// through one loop over libcurl's multi interface, which drives up to
// `connections` requests at once for any number of files.
//
// A file is first asked for through its Hub URL (with the token), which
// tells its size, version and the storage link it redirects to; its bytes
// are then shared among connections as long ranges (segments.h), each
// asked from the storage link, every byte handed to the file's sink at its
// offset as it arrives. A file whose size and storage are already known
// (a weight file being streamed) starts with the ranges at once.
//
// One retry policy (retry_policy.h) covers every request: a connection that
// breaks off or stalls goes on from its last byte; a status worth another
// try waits its backoff; a storage link that is refused is asked from the
// Hub anew; a reply that does not fit the file (another size, another
// range, a short page ending where it said) is asked again from its start,
// never continued. One cancel path ends a file at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/run_error.h"
#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/remote_file.h"
#include "hf_downloader/transfer.h"

namespace kelvamoor {

// Where a file's bytes go. Called on the scheduler's loop thread.
class FileSink {
public:
    virtual ~FileSink() = default;
    // The file as its first reply describes it (or as it was known), where
    // that reply's body starts, and whether it comes over several
    // connections. Returns the ranges still wanted: sorted, disjoint, within
    // the file ([0, kOpenEnd) when its size is unknown). Called again with
    // `first` 0 when the file has to start over from nothing.
    virtual Result<std::vector<ByteRange>> plan(const RemoteFile& remote, uint64_t first, bool parallel) = 0;
    // Bytes of the file at their offset, each byte once.
    virtual Status write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
    // A content-encoded reply: how many of its bytes have come as they were
    // sent, before decoding (what its announced length counts).
    virtual void encoded_bytes(uint64_t /*so_far*/) {}
    // Bytes from here on are not handed to connections yet (a window that
    // is full); asked whenever a connection is free. Bytes before it must
    // have room when they arrive.
    virtual uint64_t limit() { return kOpenEnd; }
    // Whether bytes from `offset` on are taken now. While not, the reply
    // bringing them is held back (the network waits, costing no processor)
    // until the sink wakes the scheduler.
    virtual bool taking(uint64_t /*offset*/) { return true; }
    // The file planned for several connections comes over one after all
    // (its server ignores ranges).
    virtual void alone() {}
    // The file is over: every wanted byte arrived, or it failed.
    virtual void over(const Status&) {}
};

// One file to fetch.
struct FileRequest {
    HubFile hub = {};  // its URL on the Hub, the token for that URL, its name for messages
    // Where the file is, shared by every request for the same file so that
    // a renewed link serves them all. Without a URL yet, the first request
    // goes through the Hub and fills it in.
    std::shared_ptr<RemoteFile> link = std::make_shared<RemoteFile>();
    // The first request through the Hub asks for this range (nothing: the
    // whole file).
    std::optional<ByteRange> first = {};
    // With a known link: the ranges to fetch.
    std::vector<ByteRange> wanted = {};
    // Whether the file may use several connections (when large enough).
    bool parallel = true;
    // Most bytes handed to one connection at a time (0: the scheduler's
    // default).
    uint64_t chunk = 0;
    // Before the first request: a version date to send as "If-Range" (a
    // partial file of an earlier run that had no ETag).
    std::optional<std::string> if_range = {};
    // A failed attempt starts the whole file over (a document that is made
    // anew for every request, such as a listing).
    bool whole_only = false;
};

class TransferScheduler {
public:
    using FileId = uint64_t;

    TransferScheduler(const TransferOptions& options, TransferListener& listener);
    ~TransferScheduler();
    TransferScheduler(const TransferScheduler&) = delete;
    TransferScheduler& operator=(const TransferScheduler&) = delete;

    // Queues a file; its sink must stay until the file is over. Safe from
    // any thread.
    FileId add(FileRequest request, FileSink& sink);
    // Runs the loop on this thread until the file is over (or waits for it
    // when the loop runs on a thread of its own); its outcome.
    Status run(FileId id);
    // Runs the loop on a thread of its own until the scheduler goes away.
    void start();
    // With the loop on its own thread: waits until the file is over.
    Status wait(FileId id);
    // Ends a file at once (its requests close; it fails as cancelled).
    // Safe from any thread; wait() tells when the sink is free.
    void cancel(FileId id);
    // Something the loop waits on changed outside it (a window moved).
    void wake();

    // How many requests are open at this moment (for tests).
    size_t open_requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvamoor
