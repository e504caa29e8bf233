// The transfer scheduler: every request to the Hub and its storage goes
// through one loop over libcurl's multi interface, on a thread of its own,
// which drives up to `connections` requests at once for any number of files.
//
// A file is first asked for through its Hub URL (with the token), which
// tells its size, version and the storage link it redirects to (for a
// large file the redirect itself tells them, and the file is planned
// there). Its bytes are then shared among connections (segments.h): each
// connection is handed a closed range, an equal share of all the work left,
// asked from the storage link; every byte goes to the file's sink at its
// offset as it arrives. A file whose size and storage are already known (a
// weight file being streamed) starts with its ranges at once. The first
// requests of all files go out before any file's ranges.
//
// What a reply means and what a failure leads to are pure rules
// (reply_check.h, retry_policy.h): a connection that breaks off or stalls
// goes on from its last byte; a status worth another try waits its
// backoff; a storage link that is refused is asked from the Hub anew; a
// reply that does not fit the file is asked again from its start, never
// continued.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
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
    // The file as its first reply (or the Hub's redirect) describes it, or
    // as it was known; where the first request's bytes start; and whether it
    // comes over several connections. Returns the ranges still wanted:
    // sorted, disjoint, within the file ([0, kOpenEnd) when its size is
    // unknown). Called again with `first` 0 when the file has to start over
    // from nothing.
    virtual Result<std::vector<ByteRange>> plan(const RemoteFile& remote, uint64_t first, bool shared) = 0;
    // The Hub's redirect told the file's size, version and storage link
    // before its storage has answered the first request (as it does for a
    // large file).
    virtual void announced(const RemoteFile& /*remote*/) {}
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
    // Whether the file may use several connections (it does when the rule
    // of segments.h says so).
    bool parallel = true;
    // Most bytes handed to one connection at a time (0: no more than its
    // share of the work).
    uint64_t chunk = 0;
    // Before the first request: a version date to send as "If-Range" (a
    // partial file of an earlier run that had no ETag).
    std::optional<std::string> if_range = {};
    // A failed attempt starts the whole file over (a document that is made
    // anew for every request, such as a listing).
    bool whole_only = false;
    // Hears this file's retries (nothing: the scheduler's listener).
    TransferListener* listener = nullptr;
};

class TransferScheduler {
public:
    using FileId = uint64_t;

    // Starts the loop on a thread of its own; it runs until the scheduler
    // goes away, and files not over by then fail as called off.
    TransferScheduler(const TransferOptions& options, TransferListener& listener);
    ~TransferScheduler();
    TransferScheduler(const TransferScheduler&) = delete;
    TransferScheduler& operator=(const TransferScheduler&) = delete;

    // Queues a file; its sink must stay until the file is over. Safe from
    // any thread.
    FileId add(FileRequest request, FileSink& sink);
    // Waits until the file is over; its outcome.
    Status wait(FileId id);
    // Waits until one of the files is over; which one, and its outcome.
    std::pair<FileId, Status> wait_any(std::span<const FileId> ids);
    // Ends a file at once (its requests close; it fails as called off).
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
