/*
 * Turns a path text into a ScopedPath and does file work through descriptors opened from it.
 * fs_scope_resolve comes first: it canonicalises the text, matches it against the scope entries
 * and splits it into a base and a relative part. The open, read and mkdir functions then open the
 * base through open_base and go down the relative part through open_below. Errors are mostly read
 * from errno, so open_below keeps errno intact across its own close calls.
 */
#include "platform/services/fs_scope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"

namespace wux::platform {
namespace {

namespace fs = std::filesystem;

// The size test keeps a lone "/" from becoming an empty string: "/a//" gives "/a", "///" gives
// "/".
std::string strip_trailing(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Empty parts are dropped, so "a//b/" gives "a" and "b". A ".." is kept, for open_below to refuse.
std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < rel.size()) {
    const auto j = rel.find('/', i);
    const std::string c = rel.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!c.empty()) out.push_back(c);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// Set at the first ENOSYS and not cleared, so later calls go straight to the walk.
bool openat2_missing = false;

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; on a kernel without it, a walk of
// the components with O_NOFOLLOW.
int open_below(int dirfd, const std::string& rel, int flags, mode_t mode) {
  if (!openat2_missing) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 fails with EINVAL on a mode without a creating flag, where openat would ignore it.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN means that a rename or mount at the same moment kept the kernel from proving the
      // path stays beneath; asking again is the expected answer.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) return -1;
      openat2_missing = true;
      break;
    }
  }
  const auto parts = components(rel);
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  // A duplicate, so that the walk can close each folder it leaves while dirfd stays open for the
  // caller.
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    const int next = ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may overwrite errno, and the caller reads the cause from it.
    const int err = errno;
    ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
  }
  if (parts.back() == "..") {
    ::close(cur);
    errno = EXDEV;
    return -1;
  }
  // The last component alone gets the caller's flags and mode; the folders before it were opened
  // with O_PATH just to pass through.
  const int fd = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int err = errno;
  ::close(cur);
  errno = err;
  return fd;
}

Result<UniqueFd> open_base(const ScopedPath& p) {
  const int fd = ::open(p.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_os_error());
  return UniqueFd(fd);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// weakly_canonical resolves links in the part of the path that exists and tidies the rest as text,
// so a file still to be made can be matched too. Entries are tried in order and the first match
// decides the base. All refusals carry the same text, whatever the reason.
Result<ScopedPath> fs_scope_resolve(const std::string& path, const json& scope, const std::string& download) {
  const std::string refusal = fmt::format("forbidden path: {}", path);
  if (path.empty() || path.find('\0') != std::string::npos || path.front() != '/') return Err(refusal);
  std::error_code ec;
  const fs::path canon = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return Err(refusal);
  const std::string c = strip_trailing(canon.string());
  // The root has no last component, so rel would be empty.
  if (c == "/") return Err(refusal);
  std::string dl;
  if (!download.empty()) {
    const fs::path d = fs::weakly_canonical(fs::path(download), ec);
    if (!ec) dl = strip_trailing(d.string());
  }
  for (const auto& e : scope) {
    if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
    std::string pat = e["path"].get<std::string>();
    constexpr std::string_view var = "$DOWNLOAD";
    if (pat.rfind(var, 0) == 0) {
      if (dl.empty()) continue;
      pat = dl + pat.substr(var.size());
    }
    constexpr std::string_view below = "/**";
    if (pat.size() >= below.size() && pat.compare(pat.size() - below.size(), below.size(), below) == 0) {
      std::string base = pat.substr(0, pat.size() - below.size());
      if (base.empty()) base = "/";
      if (c.size() > base.size() && c.compare(0, base.size(), base) == 0 && (c[base.size()] == '/' || base == "/"))
        return ScopedPath{c, base, c.substr(base == "/" ? 1 : base.size() + 1)};
    } else if (c == strip_trailing(pat)) {
      const auto slash = c.rfind('/');
      // An exact entry "/d/a.txt" gives base "/d" and rel "a.txt", so the file itself is still
      // opened without following a link.
      return ScopedPath{c, slash == 0 ? "/" : c.substr(0, slash), c.substr(slash + 1)};
    }
  }
  return Err(refusal);
}

Result<UniqueFd> open_beneath(const ScopedPath& p, int flags, mode_t mode) {
  auto base = open_base(p);
  WUX_TRY(base);
  const int fd = open_below(base->get(), p.rel, flags, mode);
  if (fd < 0) return Err(last_os_error());
  return UniqueFd(fd);
}

namespace {
// The kind is read from the open descriptor, not from the path, so it describes the very file that
// is returned. `st` is filled for the caller's size check.
Result<UniqueFd> open_regular(const ScopedPath& p, int flags, mode_t mode, struct stat& st) {
  auto fd = open_beneath(p, flags | O_NONBLOCK | O_NOCTTY, mode);
  WUX_TRY(fd);
  if (::fstat(fd->get(), &st) != 0) return Err(last_os_error());
  if (!S_ISREG(st.st_mode)) return Err("not a regular file");
  return fd;
}
}  // namespace

Result<UniqueFd> open_regular_beneath(const ScopedPath& p, int flags, mode_t mode) {
  struct stat st {};
  return open_regular(p, flags, mode, st);
}

Result<std::string> read_regular_beneath(const ScopedPath& p, std::uint64_t max) {
  struct stat st {};
  auto fd = open_regular(p, O_RDONLY, 0, st);
  WUX_TRY(fd);
  if (static_cast<std::uint64_t>(st.st_size) > max) return Err(fmt::format("file is larger than {} bytes", max));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(last_os_error());
    if (n == 0) break;
    // The size is checked again while reading, because the file can grow after fstat, and some
    // files, as under /proc, report a size of 0.
    if (bytes.size() + static_cast<std::size_t>(n) > max) return Err(fmt::format("file is larger than {} bytes", max));
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<std::pair<UniqueFd, std::string>> open_parent_beneath(const ScopedPath& p) {
  auto base = open_base(p);
  WUX_TRY(base);
  const auto slash = p.rel.rfind('/');
  // A single component sits directly in the base, so the base descriptor itself is handed over.
  if (slash == std::string::npos) return std::pair{std::move(*base), p.rel};
  const int fd = open_below(base->get(), p.rel.substr(0, slash), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return Err(last_os_error());
  return std::pair{UniqueFd(fd), p.rel.substr(slash + 1)};
}

Status mkdir_beneath(const ScopedPath& p, mode_t mode, bool recursive) {
  if (!recursive) {
    auto parent = open_parent_beneath(p);
    WUX_TRY(parent);
    if (::mkdirat(parent->first.get(), parent->second.c_str(), mode) != 0) return Err(last_os_error());
    return Ok();
  }
  auto base = open_base(p);
  WUX_TRY(base);
  UniqueFd cur = std::move(*base);
  for (const auto& part : components(p.rel)) {
    // EEXIST is passed over here because the open below decides whether what exists is a folder.
    if (::mkdirat(cur.get(), part.c_str(), mode) != 0 && errno != EEXIST) return Err(last_os_error());
    // What is there now must be a folder (not a file, not a link) to go on.
    const int next = open_below(cur.get(), part, O_PATH | O_DIRECTORY, 0);
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      // A link or file in the way is reported as "exists" rather than with the open's own error;
      // for other causes the saved error is returned.
      if (::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        return Err(os_error_text(EEXIST));
      return Err(os_error_text(err));
    }
    cur = UniqueFd(next);
  }
  return Ok();
}

}  // namespace wux::platform
