// The error value every fallible operation returns, and the result types
// built on it.
#pragma once

#include <any>
#include <expected>
#include <string>
#include <utility>

namespace kelvamoor {

// One failure: either words (the program's own for the conversion, the
// operating system's, a library's), or a module's error value (its kind
// and fields) that the reporter words. It travels unchanged to the entry
// point, which alone prints it; callers that act on an error look at the
// value, never at the words.
struct RunError {
    std::string message;
    std::any detail = {};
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
