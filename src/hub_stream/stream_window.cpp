/*
 * Streams a byte range of a file through a ring buffer shared by fetcher threads, an optional
 * hasher thread and the callers' reads. Fetchers claim pieces in file order and their bytes land
 * in the ring through write_at(); advance_locked() then moves ready_, wakes the hasher, and moves
 * base_, which makes room for further pieces. Under mu_ the offsets keep the order base_ <=
 * hashed_ <= ready_ <= next_ <= base_ + cap_, and this lets bytes be copied and hashed outside the
 * lock. finish() belongs after the last read, since it lets unread bytes go.
 */
#include "hub_stream/stream_window.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "hub_stream/span_sink.h"

namespace kelvamoor {

StreamWindow::StreamWindow(RangeFetch fetch, std::string name, uint64_t begin, uint64_t end,
                           std::optional<Sha256> sha256, const WindowSettings& settings)
    : fetch_(std::move(fetch)),
      name_(std::move(name)),
      begin_(begin),
      end_(end),
      // A window no larger than the file, and pieces that fit in it.
      cap_(std::max<uint64_t>(1, std::min(settings.capacity, end - begin))),
      piece_(std::clamp<uint64_t>(settings.piece, 1, cap_)),
      connections_(std::max(1u, settings.connections)),
      expected_(sha256),
      base_(begin),
      next_(begin),
      ready_(begin),
      hashed_(begin) {
    // The prefix counts as read, so the consumed run that starts at offset 0 reaches begin_ and
    // can grow from there.
    consumed_.add({0, begin});
}

Result<std::unique_ptr<StreamWindow>> StreamWindow::start(RangeFetch fetch, std::string name, uint64_t begin,
                                                           uint64_t end, std::span<const uint8_t> prefix,
                                                           std::optional<Sha256> sha256, WindowSettings settings) {
    // The prefix must be exactly the bytes before `begin`: the hash takes it first and the ring's
    // bytes directly after it.
    if (end < begin || prefix.size() != begin) return fail("потоковое чтение " + name + ": неверные границы");
    std::unique_ptr<StreamWindow> w(new StreamWindow(std::move(fetch), std::move(name), begin, end, sha256, settings));
    w->ring_.reset(new (std::nothrow) uint8_t[w->cap_]);
    if (!w->ring_) return fail("потоковое чтение " + w->name_ + ": не хватает памяти на окно");
    if (w->expected_) w->sha_.update(prefix.data(), prefix.size());

    // Rounded up: 10 bytes in pieces of 4 make 3 pieces. An empty range makes none, so no fetcher
    // starts.
    const uint64_t pieces = (end - begin + w->piece_ - 1) / w->piece_;
    const unsigned fetchers = static_cast<unsigned>(std::min<uint64_t>(w->connections_, pieces));
    try {
        if (w->expected_) w->threads_.emplace_back([p = w.get()] { p->hasher(); });
        for (unsigned i = 0; i < fetchers; ++i) w->threads_.emplace_back([p = w.get()] { p->fetcher(); });
    } catch (const std::system_error& e) {
        // With the hasher and one connection the file still comes through.
        const size_t needed = (w->expected_ ? 1 : 0) + (pieces > 0 ? 1 : 0);
        // Returning here destroys `w`, whose destructor stops and joins the threads that did
        // start.
        if (w->threads_.size() < needed) return fail("потоковое чтение " + w->name_ + ": " + e.what());
    }
    return w;
}

StreamWindow::~StreamWindow() {
    {
        // Set under the lock, so that a thread which has just found nothing to do is already
        // asleep when the notifications come and can't miss them.
        std::lock_guard lock(mu_);
        cancel_ = true;
    }
    data_cv_.notify_all();
    room_cv_.notify_all();
    hash_cv_.notify_all();
    for (auto& t : threads_) t.join();
}

template <typename F>
void StreamWindow::each_run(uint64_t offset, uint64_t n, F&& f) const {
    while (n > 0) {
        // Slots repeat every cap_ bytes. With cap_ 10, five bytes from begin_ + 8 are two at slot
        // 8, then three at slot 0.
        const uint64_t at = (offset - begin_) % cap_;
        const uint64_t run = std::min(n, cap_ - at);
        f(ring_.get() + at, run);
        offset += run;
        n -= run;
    }
}

void StreamWindow::fail_locked(RunError e) {
    // The first fault is kept, as later ones are often its consequence; cancel_ also reaches the
    // fetches that are running outside the lock.
    if (!error_) error_ = std::move(e);
    cancel_ = true;
    data_cv_.notify_all();
    room_cv_.notify_all();
    hash_cv_.notify_all();
}

StreamWindow::Piece* StreamWindow::piece_at_locked(uint64_t offset) {
    // Pieces start at begin_ plus a multiple of the piece size.
    if (pieces_.empty() || offset < pieces_.front().begin) return nullptr;
    // Pieces are contiguous and of equal size but for the last one, so a division finds the index
    // without a search.
    const uint64_t i = (offset - pieces_.front().begin) / piece_;
    if (i >= pieces_.size()) return nullptr;
    return &pieces_[i];
}

uint64_t StreamWindow::piece_end_of(uint64_t y) const {
    // `y` is an exclusive end above begin_, hence the y - 1. With begin_ 0 and pieces of 10, y =
    // 10 gives 10 and y = 11 gives 20.
    const uint64_t k = (y - 1 - begin_) / piece_;
    return std::min(end_, begin_ + (k + 1) * piece_);
}

// Expects x >= base_, which read() checks first: pieces behind base_ are gone from the list and
// would not be missed here.
bool StreamWindow::arrived_locked(uint64_t x, uint64_t y) {
    if (y <= ready_) return true;
    if (y > next_) return false;
    for (const Piece& p : pieces_) {
        if (p.end <= x) continue;
        if (p.begin >= y) break;
        // filled() stops at the first gap in a piece, so bytes that arrived behind a gap don't
        // count yet.
        if (p.filled() < std::min(y, p.end)) return false;
    }
    return true;
}

// Call it after any change to what has arrived, been hashed, been read or been asked for: it
// derives ready_ and base_ anew and wakes whoever depends on them.
void StreamWindow::advance_locked() {
    const uint64_t was_ready = ready_;
    for (const Piece& p : pieces_) {
        if (p.begin > ready_) break;
        ready_ = std::max(ready_, p.filled());
        if (p.filled() < p.end) break;
    }
    if (!expected_) {
        hashed_ = ready_;
        if (!verified_ && ready_ == end_) {
            verified_ = true;
            data_cv_.notify_all();
        }
    } else if (ready_ > was_ready) {
        hash_cv_.notify_one();
    }

    // The window moves past what has been read; past everything when no
    // more reads come; and as far as a waiting read needs, read or not.
    // Never past bytes not yet hashed, nor under a read still copying.
    uint64_t to = std::max(base_, consumed_.prefix_end());
    if (finishing_) to = end_;
    if (demand_ > 0) {
        const uint64_t need = piece_end_of(demand_);
        // Rounded up to a piece's end because a fetcher takes whole pieces only. With begin_ 0,
        // cap_ 100 and pieces of 10, a read up to 125 needs 130, so base_ must reach 30. The test
        // above keeps the subtraction from wrapping.
        if (need > cap_) to = std::max(to, need - cap_);
    }
    to = std::min(to, hashed_);
    if (!pins_.empty()) to = std::min(to, *pins_.begin());
    if (to > base_) {
        base_ = to;
        // Closes the gaps of skipped bytes; otherwise the consumed run would end at the first gap
        // and later reads could not move the window.
        consumed_.add({0, base_});
        while (!pieces_.empty() && pieces_.front().end <= base_) pieces_.pop_front();
        room_cv_.notify_all();
        data_cv_.notify_all();
    }
}

void StreamWindow::fetcher() {
    for (;;) {
        ByteRange r;
        {
            std::unique_lock lock(mu_);
            room_cv_.wait(lock, [&] {
                return stopping_locked() || next_ >= end_ || std::min(end_, next_ + piece_) <= base_ + cap_;
            });
            if (stopping_locked() || next_ >= end_) return;
            // Claiming the range, moving next_ and listing the piece happen under one lock, so no
            // two connections take the same piece and pieces_ stays in file order.
            r = {next_, std::min(end_, next_ + piece_)};
            next_ = r.end;
            pieces_.push_back(Piece{r.begin, r.end, {}});
        }
        // Runs without the lock, since the bytes come back through write_at(), which takes it.
        Status st = fetch_(r, *this, cancel_);
        std::lock_guard lock(mu_);
        if (stopping_locked()) return;
        if (!st) {
            fail_locked(st.error());
            return;
        }
        // A piece the window has moved past had arrived whole.
        const Piece* p = piece_at_locked(r.begin);
        if (p && p->begin == r.begin && p->filled() < p->end) {
            fail_locked(RunError{"Файл " + name_ + ": байты " + std::to_string(p->filled()) + "–" +
                                 std::to_string(p->end) + " не пришли"});
            return;
        }
    }
}

Status StreamWindow::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    {
        std::lock_guard lock(mu_);
        if (stopping_locked()) return fail("остановлено");
        const Piece* p = piece_at_locked(offset);
        // One write must stay within one piece, because it is counted in that piece's own set.
        if (!p || offset + bytes.size() > p->end) return fail("Файл " + name_ + ": байты не из запрошенной части");
    }
    // These slots belong to the piece alone until its bytes are counted
    // below: nobody else reads or writes them meanwhile.
    uint64_t at = offset;
    each_run(offset, bytes.size(), [&](uint8_t* slot, uint64_t n) {
        std::memcpy(slot, bytes.data() + (at - offset), n);
        at += n;
    });
    std::lock_guard lock(mu_);
    // Looked up again: pieces_ may have changed while the lock was released.
    Piece* p = piece_at_locked(offset);
    if (!p) return fail("остановлено");
    // Counted only after the copy, so neither a reader nor the hasher sees a slot before it is
    // filled.
    p->got.add({offset - p->begin, offset + bytes.size() - p->begin});
    advance_locked();
    // A read may wait for these bytes even when earlier ones are missing.
    if (waiting_ > 0) data_cv_.notify_all();
    return {};
}

void StreamWindow::hasher() {
    std::unique_lock lock(mu_);
    for (;;) {
        // The last condition lets an empty range, or one already hashed to its end, go on to the
        // comparison without new bytes.
        hash_cv_.wait(lock, [&] { return stopping_locked() || ready_ > hashed_ || hashed_ == end_; });
        if (stopping_locked()) return;
        if (hashed_ == end_) {
            auto digest = sha_.finish();
            if (!digest) {
                fail_locked(RunError{"Файл " + name_ + ": не удалось вычислить SHA-256"});
            } else if (*digest != *expected_) {
                fail_locked(RunError{"Файл " + name_ + " пришёл с ошибкой: SHA-256 " + to_hex(*digest) +
                                     ", а Hugging Face сообщил " + to_hex(*expected_)});
            } else {
                verified_ = true;
                data_cv_.notify_all();
            }
            return;
        }
        const uint64_t from = hashed_, to = ready_;
        lock.unlock();
        // Bytes before ready_ stay where they are until they are hashed.
        each_run(from, to - from, [&](const uint8_t* p, uint64_t n) { sha_.update(p, n); });
        lock.lock();
        // Until this line base_ can't pass `from`, so the slots just hashed could not be given to
        // a new piece.
        hashed_ = to;
        advance_locked();
    }
}

// Call it without mu_: the fetch may take long, and the fault check below takes the lock itself.
Status StreamWindow::fetch_alone(uint64_t offset, std::span<uint8_t> dst) {
    SpanSink sink(offset, dst);
    auto st = fetch_({offset, offset + dst.size()}, sink, cancel_);
    if (st && sink.complete()) return {};
    {
        // Stopped by a fault elsewhere: that fault is the one to tell.
        std::lock_guard lock(mu_);
        if (error_) return std::unexpected(*error_);
    }
    if (!st) return st;
    return fail("Файл " + name_ + ": байты с " + std::to_string(offset) + " не пришли");
}

Status StreamWindow::read(uint64_t offset, std::span<uint8_t> dst) {
    // The order matters: once offset <= end_ is known, end_ - offset can't wrap, and no sum that
    // might overflow is needed.
    if (offset < begin_ || offset > end_ || dst.size() > end_ - offset) {
        return fail("чтение за пределами файла " + name_);
    }
    if (dst.empty()) return {};
    const uint64_t x = offset, y = offset + dst.size();
    // A read this large would push the window past its own start.
    if (dst.size() > cap_ / 2) return fetch_alone(x, dst);
    std::unique_lock lock(mu_);
    for (;;) {
        if (error_) return std::unexpected(*error_);
        if (cancel_) return fail("остановлено");
        if (x < base_) {
            // The window has moved past these bytes: they come again on their own.
            lock.unlock();
            return fetch_alone(x, dst);
        }
        if (arrived_locked(x, y)) break;
        // demand_ only grows, so a read passes here once at most and then waits. It starts over
        // after the advance, as the window may have moved past its own first byte.
        if (y > next_ && y > demand_) {
            demand_ = y;
            advance_locked();
            continue;
        }
        ++waiting_;
        data_cv_.wait(lock);
        --waiting_;
    }
    // The pin holds base_ at or below x during the unlocked copy; without it a new piece could
    // overwrite these slots.
    pins_.insert(x);
    lock.unlock();
    uint64_t at = x;
    each_run(x, dst.size(), [&](const uint8_t* p, uint64_t n) {
        std::memcpy(dst.data() + (at - x), p, n);
        at += n;
    });
    lock.lock();
    // Erased by iterator, since erasing by value would also drop the pins of other reads at the
    // same offset.
    pins_.erase(pins_.find(x));
    consumed_.add({x, y});
    advance_locked();
    return {};
}

Status StreamWindow::finish() {
    std::unique_lock lock(mu_);
    // From here on unread bytes count as read, so base_ follows hashed_ and the fetchers can bring
    // the rest.
    finishing_ = true;
    advance_locked();
    data_cv_.wait(lock, [&] { return error_.has_value() || cancel_.load() || verified_; });
    if (error_) return std::unexpected(*error_);
    if (!verified_) return fail("остановлено");
    return {};
}

}  // namespace kelvamoor
