#include "common/run_error.h"

#include <cstring>

namespace kelvamoor {

RunError os_error(int err) {
    // Appended piece by piece: GCC 12 misreads a sum of these as an
    // overlapping copy under the sanitizers.
    std::string message = strerror(err);
    message += " (os error ";
    message += std::to_string(err);
    message += ')';
    return RunError{std::move(message)};
}

}  // namespace kelvamoor
