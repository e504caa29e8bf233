// What can go wrong on the Hub side, as a kind and the fields that tell
// it apart. The reporter words it (the module never does); other modules
// pass it on unchanged inside a RunError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/run_error.h"
#include "hf_downloader/sha256.h"

namespace kelvamoor {

enum class HubFault {
    // The HTTP client.
    ClientDown,      // it cannot run at all
    ClientSetup,     // a request could not be set up
    Transport,       // the client's own description: `text`
    Interrupted,     // the transfer of `file` was called off
    // A reply of `url`.
    Stalled,          // nothing for `count` seconds
    Status,           // status `status`; `first_url` when it was redirected there
    TooManyRedirects, // more than `count` redirects from `url`
    RedirectBroken,   // its "Location" leads nowhere: `text` (empty: no memory)
    BadLength,        // a "Content-Length" that is no number: `text`
    TotalDiffers,     // a range of a file of `count` bytes, `of` announced
    LengthDiffers,    // `count` bytes long, `of` announced
    SpanDiffers,      // `count` bytes long for a range of `of`
    WrongRange,       // not the range asked: its "Content-Range" `text`
    NotRanged,        // the whole file (status `status`) for a range
    LongerThanFile,   // more bytes than the file's `count`
    NoHead,           // no complete head
    EndedShort,       // ended after `count` bytes of `of`
    TlsCut,           // its TLS connection ended unannounced after `count` bytes
    // A file, `file` by its listed name.
    Changed,          // the Hub's file changed while it was fetched
    Incomplete,       // `count` bytes of `of` stored
    HashDiffers,      // stored bytes hash to `got`, the Hub announced `want`
    StreamHashDiffers,  // the same for bytes that were streamed
    HashUnread,       // its bytes could not be read back to be hashed: `cause`
    HashFailed,       // the hash library failed
    WholeOnly,        // its server answers no ranges, which streaming needs
    OutsideRange,     // bytes came beyond what was asked
    OutsideWindow,    // bytes came beyond its window
    ReadPastEnd,      // a read past the end of the file at `url`
    ReadOutside,      // a read outside the streamed part of `file`
    NoWindowMemory,   // no memory for its window
    HeaderTooLarge,   // its header does not fit in memory: `text`
    // The repository.
    ListingTooLarge,  // the listing at `url` is over `count` MiB
    ListingJson,      // the listing is no JSON: `text`
    NothingWanted,    // no file of `repo` is wanted
    TokenControl,     // HF_TOKEN holds a control character
    BadRepoId,        // `repo` would name the cache or its parent
    OfflineNoRepo,    // offline, and the cache has no folder `path` for `repo`
    OfflineNoFile,    // offline, and the cache has no `file` (at `path`)
};

struct HubError {
    HubFault fault;
    std::string url = {};        // as asked; the reporter shows it without credentials
    std::string first_url = {};  // where a redirected request started
    std::string file = {};       // the listed name
    std::string repo = {};
    std::string path = {};
    std::string text = {};       // words or bytes from outside, shown as they are (escaped)
    long status = 0;
    uint64_t count = 0;
    uint64_t of = 0;
    Sha256 got = {};
    Sha256 want = {};
    std::optional<RunError> cause = {};
};

inline RunError hub_error(HubError e) { return RunError{{}, std::move(e)}; }
inline std::unexpected<RunError> fail(HubError e) { return std::unexpected(hub_error(std::move(e))); }

// The Hub's error inside `e`, if it is one.
inline const HubError* hub_error_of(const RunError& e) { return std::any_cast<HubError>(&e.detail); }

// Whether the stored bytes are not what the Hub announced (their size or
// their SHA-256): worth fetching once more.
inline bool is_corrupt(const RunError& e) {
    const HubError* h = hub_error_of(e);
    return h && (h->fault == HubFault::Incomplete || h->fault == HubFault::HashDiffers);
}

}  // namespace kelvamoor
