// What every transfer of the Hub client is told and tells: its options
// (connections, stall limit, retries, certificates), the file it fetches,
// and the listener that hears its retries. The scheduler (scheduler.h)
// does the transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/run_error.h"

namespace kelvamoor {

// An end for a range whose length is not known.
inline constexpr uint64_t kOpenEnd = UINT64_MAX;

// Most connections at once.
inline constexpr unsigned kMaxConnections = 64;

struct TransferOptions {
    unsigned connections = 8;  // requests open at once, 1 to kMaxConnections
    // Files at least this large are fetched over several connections.
    uint64_t parallel_min = uint64_t{64} << 20;
    long stall_seconds = 30;
    std::chrono::milliseconds backoff_base{1000};
    int attempts = 6;  // per request, counted again after a reply that brought bytes
    // Certificate authorities to trust instead of the system's.
    std::optional<std::string> ca_bundle;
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

}  // namespace kelvamoor
