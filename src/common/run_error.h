// The error value every fallible operation returns, and the result types
// built on it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kelvamoor {

// What kind of failure an error is, for callers that act on it (retry,
// start over, stop quietly). Callers branch on the kind, never on the text.
enum class ErrorKind {
    Other,      // everything that only ends the run with its message
    Cancelled,  // stopped because its owner asked; the owner's own error explains why
    Corrupt,    // bytes that are not what was announced (size, SHA-256): worth fetching once more
};

// One human-readable message and its kind. It travels unchanged to the
// entry point, which alone prints it.
struct RunError {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
};

template <typename T>
using Result = std::expected<T, RunError>;
using Status = std::expected<void, RunError>;

inline std::unexpected<RunError> fail(std::string message) {
    return std::unexpected(RunError{std::move(message)});
}
inline std::unexpected<RunError> fail(ErrorKind kind, std::string message) {
    return std::unexpected(RunError{std::move(message), kind});
}

// "{system wording} (os error {errno})".
RunError os_error(int err);
inline std::unexpected<RunError> fail_os(int err) { return std::unexpected(os_error(err)); }

}  // namespace kelvamoor
