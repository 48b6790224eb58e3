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

// A regular file read whole within a bound, or its size when that is past the bound.
struct WholeFile {
  std::string text;        // the file's bytes, when it was read
  std::uint64_t size = 0;  // the bytes it holds, as its size said or as many as were read
  bool too_large = false;  // past the bound: not read at all, or grown past it while read
};

// Reads what `fd` (a regular file, which stays open) holds, when it is at most `bound` bytes.
// Its size is looked at first, so a larger file is not read at all; the read itself stops one
// byte past the bound, for a file that grows meanwhile or one whose size tells nothing (/proc).
Result<WholeFile> read_whole(int fd, std::size_t bound);

// A bound as a sentence names it: "4 MiB", "64 KiB", "100 bytes".
std::string bytes_text(std::uint64_t bytes);

// "PATH is a regular file of N bytes, more than the 4 MiB that is read; left as it is"
std::string too_large_text(const std::string& path, std::uint64_t size, std::uint64_t bound);

}  // namespace wux
