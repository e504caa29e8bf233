/*
 * Turns byte counts into the two numbers a progress line prints, and lets the line through again
 * when either differs from the last shown, or at every read when told so.
 */
#include "hf_downloader/progress.h"

#include <algorithm>

namespace kelvamoor {

std::pair<uint64_t, uint64_t> progress_key(uint64_t received, uint64_t total) {
    // Multiplied in 128 bits, since received * 100 overflows 64 bits from about 184 PB on.
    const auto pct = std::min<unsigned __int128>(static_cast<unsigned __int128>(received) * 100 / total, 100);
    return {static_cast<uint64_t>(pct), received >> 20};
}

void ProgressThrottle::reset(bool every_read) {
    every_read_ = every_read;
    shown_.reset();
}

bool ProgressThrottle::due(uint64_t received, uint64_t total) {
    const auto key = progress_key(received, total);
    if (!every_read_ && shown_ == key) return false;
    shown_ = key;
    return true;
}

}  // namespace kelvamoor
