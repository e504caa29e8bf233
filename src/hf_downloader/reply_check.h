// Whether a reply's head fits what its request asked for: a pure rule over
// the asked range, the file as known, and the reply, no network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hf_downloader/byte_ranges.h"
#include "hf_downloader/hub_error.h"
#include "hf_downloader/remote_file.h"

namespace kelvamoor {

// What a file's server is known to do with ranges.
enum class Ranges { Unknown, Yes, No };

struct ReplyCase {
    bool opener = false;             // the file's first request, whose reply plans the file
    long status = 200;               // 200 to 299
    std::optional<ByteRange> asked = {};  // the range asked for (nothing: the whole file)
    bool if_range = false;           // asked with the file's date as "If-Range"
    bool via_hub = false;            // it started at the file's Hub URL
    RemoteFile known = {};           // the file as known before (an opener knows nothing yet)
    RemoteFile reply = {};           // as the reply's head describes it
    std::string content_range = {};  // its "Content-Range", as it came
    Ranges ranges = Ranges::Unknown;
    bool another_whole = false;      // another request of the file brings it whole already
};

struct ReplyVerdict {
    enum class Kind {
        Take,           // the bytes are the file's, from `at` on
        Refuse,         // not the bytes asked for: asked again (`error` says why)
        Changed,        // the file changed while it was fetched
        StartOver,      // the whole file, which the file is planned anew from, over this one stream
        RangesRefused,  // the whole file again: this reply is left, another brings it
    };
    Kind kind = Kind::Take;
    uint64_t at = 0;
    std::optional<Ranges> learned = {};  // what the reply shows about the server's ranges
    bool renew_link = false;             // the reply's link serves the file's next requests
    std::optional<HubError> error = {};
};

// `url` names the reply in errors, `file` the file.
ReplyVerdict check_reply(const ReplyCase& c, const std::string& url, const std::string& file);

}  // namespace kelvamoor
