// The error value every fallible operation returns, and the result types
// built on it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kelvamoor {

// One human-readable message. It travels unchanged to the entry point,
// which alone prints it.
struct RunError {
    std::string message;
};

template <typename T>
using Result = std::expected<T, RunError>;
using Status = std::expected<void, RunError>;

inline std::unexpected<RunError> fail(std::string message) {
    return std::unexpected(RunError{std::move(message)});
}

// "{system wording} (os error {errno})".
RunError os_error(int err);
inline std::unexpected<RunError> fail_os(int err) { return std::unexpected(os_error(err)); }

}  // namespace kelvamoor
