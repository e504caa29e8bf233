// File-system helpers with the error texts of the operating system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/run_error.h"

namespace kelvamoor {

// Joins like a path library: an absolute second part replaces the first;
// an empty first part gives the second.
std::string path_join(std::string_view dir, std::string_view name);

// Everything before the last component ("a/b/m.gguf" gives "a/b", "m.gguf"
// gives ""); nothing for "" and "/".
std::optional<std::string> path_parent(std::string_view path);

// The part after the last "/" (all of it when there is none).
std::string last_component(std::string_view path);

// A relative name that could lead outside the folder it is joined to: an
// absolute path, a ".." component, or a NUL byte (which cuts a path short).
bool has_unsafe_path_part(std::string_view name);

// Reads a whole file as UTF-8 text. Failures are the operating system's
// error, or "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path);

// Status following symbolic links.
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

// The process's file-creation mask, read without changing it where the
// system allows.
mode_t process_umask();

// Creates a new file from a template ending in "XXXXXX", mode 0600, closed
// on exec; on success the template holds the name. -1 with errno otherwise.
int make_temp_file(std::string& tmpl);

// Writes all the bytes at the file position, or at `offset` when one is
// given, in writes of at most 128 KiB.
Status write_all(int fd, std::span<const uint8_t> bytes, std::optional<uint64_t> offset = std::nullopt);

// Creates the folder and every missing ancestor (0777 before the umask); an
// existing folder is accepted.
Status create_dirs(const std::string& path);

}  // namespace kelvamoor
