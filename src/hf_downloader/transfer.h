// The transfer engine: a Hub file fetched over one or several connections,
// with byte ranges, retries, stall detection and redirect renewal, its
// bytes handed to a positional sink. It knows nothing of files on disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/http_client.h"
#include "hf_downloader/remote_file.h"

namespace kelvamoor {

// An end for a range whose length is not known.
inline constexpr uint64_t kOpenEnd = UINT64_MAX;

// Most connections for one file.
inline constexpr unsigned kMaxConnections = 64;

struct TransferOptions {
    unsigned connections = 8;  // 1 to kMaxConnections
    // Files at least this large are fetched over several connections.
    uint64_t parallel_min = uint64_t{64} << 20;
    long stall_seconds = 30;
    std::chrono::milliseconds backoff_base{1000};
    int attempts = 6;  // per request, counted again after a reply that brought bytes
    // Certificate authorities to trust instead of the system's.
    std::optional<std::string> ca_bundle;
    // Set by the owner (from any thread) to end a transfer at once: the
    // connections close, retries stop waiting, and the call fails.
    const std::atomic<bool>* cancel = nullptr;
};

// A failed attempt that will be made again.
struct RetryNotice {
    std::string_view what;  // the file or repository asked for
    const RunError& error;
    int attempt;  // failures so far, from 1
    int of;       // failures allowed before the last attempt
    std::chrono::milliseconds delay;
};

// Hears what a transfer has to tell while it runs, from any of its threads.
class TransferListener {
public:
    virtual ~TransferListener() = default;
    virtual void retrying(const RetryNotice& notice) = 0;
};

// A file at its URL formed from the Hub's base URL. The token goes only to
// that URL, never to a redirect target.
struct HubFile {
    std::string url;
    std::optional<std::string> token;
    std::string name;  // for messages
};

// Takes a file's bytes as they arrive: called from several threads at
// once, for ranges that never overlap. An error ends the transfer.
class RangeSink {
public:
    virtual ~RangeSink() = default;
    virtual Status write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
};

// The owner of a whole-file fetch.
class FileFetchClient : public RangeSink {
public:
    // The first reply's head has arrived and its body starts at `first` (0
    // when it is the whole file). Returns the ranges still wanted, sorted
    // and disjoint ([0, kOpenEnd) when the size is unknown); they must
    // start at 0 when `first` is 0. Called again with `first` 0 when the
    // file has to start over (a server that ignores ranges resent it whole).
    virtual Result<std::vector<ByteRange>> plan(const RemoteFile& remote, uint64_t first) = 0;
};

// Whether a file of that description is shared out over several connections.
bool fetched_in_parallel(const RemoteFile& remote, const TransferOptions& options);

// Fetches a Hub file. The first request asks the Hub URL for the bytes
// from `from` on (a plain GET without `from`). When a large file comes in
// slowly over it, the rest is shared out in pieces, in file order, over
// `options.connections` ranged requests to the URL the redirects ended at.
Status fetch_file(const HubFile& file, std::optional<uint64_t> from, FileFetchClient& client,
                  const TransferOptions& options, TransferListener& listener);

// The file's final URL, size and version from a one-byte ranged request
// through the Hub URL (with retries); `takes_ranges` tells whether the
// server answered it as a range.
struct ResolvedFile {
    RemoteFile remote;
    bool takes_ranges = false;
};
Result<ResolvedFile> resolve_hub_file(const HubFile& file, const TransferOptions& options,
                                      TransferListener& listener);

// Fetches `ranges` of a resolved file over up to `options.connections`
// connections, with the same retries. `remote.url` follows renewed
// redirects.
Status fetch_ranges(const HubFile& file, RemoteFile& remote, const std::vector<ByteRange>& ranges, RangeSink& sink,
                    const TransferOptions& options, TransferListener& listener);

// One whole request with the same retries, for small documents: the sink's
// begin() is called again for every new attempt and must start over.
Status fetch_with_retries(const HttpGet& request, ReplySink& sink, const TransferOptions& options,
                          std::string_view what, TransferListener& listener);

}  // namespace kelvamoor
