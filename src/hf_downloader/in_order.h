// The stories of a repository's files told in listing order, while their
// bytes come at the same time in any order: each file's events (that it is
// in the cache or stays on the Hub; its download starting, resuming, its
// progress, its retries, its arrival) reach the listener as one piece, the
// files one after another as they are listed. The events of a file whose
// turn has not come are held (its progress only when the line's text
// changes) and told when it comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hf_downloader/download.h"

namespace kelvamoor {

class TellInOrder {
public:
    TellInOrder(RepoListener& out, size_t files);
    ~TellInOrder();

    // The listener for the events of file `k` (listing order, from 0).
    RepoListener& file(size_t k);
    // File `k`'s story is over: the next one's turn may come.
    void told(size_t k);
    // The run ends: nothing more is told.
    void stop();

private:
    class File;
    struct Cached { std::string name; };
    struct LeftRemote { std::string name; };
    struct Started { std::string name; };
    struct Resumed { std::string name; uint64_t bytes; };
    struct Progress { std::string name; uint64_t received, total; };
    struct Arrived { std::string name; std::optional<uint64_t> total; };
    struct Restarted { RunError mismatch; };
    struct Retrying {
        std::string what;
        RunError error;
        int attempt, of;
        std::chrono::milliseconds delay;
    };
    using Event = std::variant<Cached, LeftRemote, Started, Resumed, Progress, Arrived, Restarted, Retrying>;

    void tell(size_t k, Event e);
    void play(const Event& e);

    RepoListener& out_;
    std::mutex mu_;
    std::vector<std::unique_ptr<File>> files_;
    std::vector<std::deque<Event>> held_;
    std::vector<bool> over_;
    size_t current_ = 0;
    bool stopped_ = false;
};

}  // namespace kelvamoor
