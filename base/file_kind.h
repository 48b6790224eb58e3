#pragma once
// Opening a path that a page or the agent named, for reading its contents: a FIFO, a
// device or a socket there can neither hold the thread nor feed it without end.
#include <string>

#include "base/result.h"

namespace wux {

// The refusal of a path that names no regular file.
std::string not_regular_text(const std::string& path);

// Opens `path` read-only without waiting (a FIFO with no writer does not block), then
// refuses anything but a regular file; the descriptor is blocking again for the reads.
// A folder gives the system's "Is a directory". Errors are the system's texts.
Result<int> open_regular_for_reading(const std::string& path);

}  // namespace wux
