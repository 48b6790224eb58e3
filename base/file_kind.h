#pragma once
// Opening a path that a page, the agent or the user's folders named: a FIFO, a device or a
// socket there can neither hold the thread nor feed it without end.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux {

// The refusal of a path that names no regular file.
std::string not_regular_text(const std::string& path);

// What a file's mode makes it, as a sentence names it: "a FIFO", "a folder", "a socket", ...
std::string_view kind_text(mode_t mode);

// "PATH is a FIFO, not a regular file", its kind named.
std::string not_regular_kind_text(const std::string& path, mode_t mode);

struct Opened {
  int fd = -1;      // a regular file's descriptor, blocking, or -1
  int error = 0;    // the system's errno when it refused (ENOENT: nothing there)
  mode_t kind = 0;  // what is there when it is no regular file (S_IFIFO, S_IFDIR, ...)
};

// Opens `path` with `flags` (O_RDONLY, or O_WRONLY | O_APPEND | O_CREAT with `mode`, ...) only
// when it names a regular file, or nothing and O_CREAT makes one. Nothing waits: a path that
// names something else is refused before it is opened, so no device is opened at all, and
// the open itself does not wait for a FIFO's other end in case the path changed meanwhile.
Opened open_regular(const std::string& path, int flags, mode_t mode = 0);

// Opens `path` read-only (see open_regular). A folder gives the system's "Is a directory";
// errors are the system's texts.
Result<int> open_regular_for_reading(const std::string& path);

// What is left to read from `fd`, which stays open; past `at_most` bytes it stops, having read
// one more, so that the caller sees a file larger than its bound.
Result<std::string> read_rest(int fd, std::size_t at_most = SIZE_MAX - 1);

}  // namespace wux
