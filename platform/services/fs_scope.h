#pragma once
// Opening a page-given path inside the fs scope. The scope is matched on the canonical
// path; the file is then opened relative to the folder the scope grants, never following
// a link and never leaving that folder, so a folder swapped for a link after the check
// cannot lead outside. Every fs command opens through here.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace wux::platform {

// A descriptor closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// A path that passed the scope: the granted folder and the canonical path below it.
struct ScopedPath {
  std::string canonical;  // what the scope was checked on
  std::string base;       // the folder the scope grants (or the parent of an exact entry)
  std::string rel;        // canonical below base, never empty, no "." or ".." components
};

// Matches `path` against the scope entries (`{"path": "$DOWNLOAD"}`, `{"path": "$DOWNLOAD/**"}`).
Result<ScopedPath> fs_scope_resolve(const std::string& path, const json& scope, const std::string& download);

// Opens `p.rel` below `p.base` with open(2) `flags` (O_CLOEXEC is added), following no link.
// The error is the system's text.
Result<UniqueFd> open_beneath(const ScopedPath& p, int flags, mode_t mode = 0);

// open_beneath for the contents of a regular file: it never waits on a FIFO or takes a
// terminal, and anything but a regular file is refused ("not a regular file").
Result<UniqueFd> open_regular_beneath(const ScopedPath& p, int flags, mode_t mode = 0);

// The bytes of the regular file `p.rel`, at most `max` of them.
Result<std::string> read_regular_beneath(const ScopedPath& p, std::uint64_t max);

// The folder that holds `p.rel` (opened O_PATH | O_DIRECTORY) and the last component's name.
Result<std::pair<UniqueFd, std::string>> open_parent_beneath(const ScopedPath& p);

// Makes `p.rel` and, with `recursive`, the folders above it below `p.base`. An existing
// folder passes a recursive call; anything else in the way fails.
Status mkdir_beneath(const ScopedPath& p, mode_t mode, bool recursive);

}  // namespace wux::platform
