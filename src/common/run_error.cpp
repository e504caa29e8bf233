#include "common/run_error.h"

#include <cstring>

namespace kelvamoor {

RunError os_error(int err) {
    return RunError{std::string(strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

}  // namespace kelvamoor
