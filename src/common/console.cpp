/*
 * Writes and flushes each message at once, then clears the stream's error flag so that one failed
 * write leaves no mark on it.
 */
#include "common/console.h"

#include <cstdio>

namespace kelvamoor {

void print_out(std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::clearerr(stdout);
}

void print_err(std::string_view text) {
    std::fflush(stdout);
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::clearerr(stderr);
}

}  // namespace kelvamoor
