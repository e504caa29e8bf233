#include "hf_downloader/in_order.h"

#include <type_traits>

#include "hf_downloader/progress.h"

namespace kelvamoor {

class TellInOrder::File final : public RepoListener {
public:
    File(TellInOrder& owner, size_t k) : owner_(owner), k_(k) {}
    void file_cached(std::string_view name) override { owner_.tell(k_, Cached{std::string(name)}); }
    void file_left_remote(std::string_view name) override { owner_.tell(k_, LeftRemote{std::string(name)}); }
    void download_started(std::string_view name) override { owner_.tell(k_, Started{std::string(name)}); }
    void download_resumed(std::string_view name, uint64_t bytes) override {
        owner_.tell(k_, Resumed{std::string(name), bytes});
    }
    void download_progress(std::string_view name, uint64_t received, uint64_t total) override {
        owner_.tell(k_, Progress{std::string(name), received, total});
    }
    void download_arrived(std::string_view name, std::optional<uint64_t> total) override {
        owner_.tell(k_, Arrived{std::string(name), total});
    }
    void download_restarted(const RunError& mismatch) override { owner_.tell(k_, Restarted{mismatch}); }
    void retrying(const RetryNotice& n) override {
        owner_.tell(k_, Retrying{std::string(n.what), n.error, n.attempt, n.of, n.delay});
    }

private:
    TellInOrder& owner_;
    const size_t k_;
};

TellInOrder::TellInOrder(RepoListener& out, size_t files) : out_(out), held_(files), over_(files, false) {
    for (size_t k = 0; k < files; ++k) files_.push_back(std::make_unique<File>(*this, k));
}

TellInOrder::~TellInOrder() = default;

RepoListener& TellInOrder::file(size_t k) { return *files_[k]; }

void TellInOrder::tell(size_t k, Event e) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (k == current_) return play(e);
    auto& held = held_[k];
    // A held line whose text the next one repeats is not told twice.
    if (const auto* p = std::get_if<Progress>(&e); p && !held.empty()) {
        if (const auto* last = std::get_if<Progress>(&held.back());
            last && progress_key(last->received, last->total) == progress_key(p->received, p->total)) {
            held.back() = std::move(e);
            return;
        }
    }
    held.push_back(std::move(e));
}

void TellInOrder::told(size_t k) {
    std::lock_guard lock(mu_);
    over_[k] = true;
    while (!stopped_ && current_ < over_.size() && over_[current_]) {
        if (++current_ == over_.size()) break;
        for (const Event& e : held_[current_]) play(e);
        held_[current_].clear();
    }
}

void TellInOrder::stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
}

void TellInOrder::play(const Event& event) {
    std::visit(
        [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Cached>) out_.file_cached(e.name);
            else if constexpr (std::is_same_v<T, LeftRemote>) out_.file_left_remote(e.name);
            else if constexpr (std::is_same_v<T, Started>) out_.download_started(e.name);
            else if constexpr (std::is_same_v<T, Resumed>) out_.download_resumed(e.name, e.bytes);
            else if constexpr (std::is_same_v<T, Progress>) out_.download_progress(e.name, e.received, e.total);
            else if constexpr (std::is_same_v<T, Arrived>) out_.download_arrived(e.name, e.total);
            else if constexpr (std::is_same_v<T, Restarted>) out_.download_restarted(e.mismatch);
            else out_.retrying(RetryNotice{e.what, e.error, e.attempt, e.of, e.delay});
        },
        event);
}

}  // namespace kelvamoor
