/*
 * Opens paths only when they name regular files, reads such files up to a bound, and words the
 * refusals. open_regular reports a descriptor, an errno or a file type, and
 * open_regular_for_reading turns the last two into error texts. read_whole takes an open
 * descriptor and leaves closing it to the caller.
 */
#include "base/file_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"

namespace wux {

std::string not_regular_text(const std::string& path) {
  return fmt::format("{} is not a regular file (a device, FIFO or socket cannot be read)", path);
}

std::string_view kind_text(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of no known kind";
}

std::string not_regular_kind_text(const std::string& path, mode_t mode) {
  return fmt::format("{} is {}, not a regular file", path, kind_text(mode));
}

Opened open_regular(const std::string& path, int flags, mode_t mode) {
  Opened o;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      // Only the type bits are kept; they are nonzero here, so a kind of 0 tells callers that
      // errno holds the reason.
      o.kind = st.st_mode & S_IFMT;
      return o;
    }
  } else if (errno != ENOENT || !(flags & O_CREAT)) {
    o.error = errno;
    return o;
  }
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    o.error = errno;
    return o;
  }
  // The path may name something else since the stat, so the descriptor itself is checked.
  if (::fstat(fd, &st) != 0) {
    o.error = errno;
    ::close(fd);
    return o;
  }
  if (!S_ISREG(st.st_mode)) {
    o.kind = st.st_mode & S_IFMT;
    ::close(fd);
    return o;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK served only the open; callers get a blocking descriptor.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  o.fd = fd;
  return o;
}

Result<int> open_regular_for_reading(const std::string& path) {
  const Opened o = open_regular(path, O_RDONLY);
  if (o.fd >= 0) return o.fd;
  if (o.kind == 0) return Err(os_error_text(o.error));
  if (S_ISDIR(o.kind)) return Err(os_error_text(EISDIR));
  return Err(not_regular_text(path));
}

namespace {

// Appends what is left of `fd` to `text`, up to one byte past `at_most` bytes in all.
Status read_into(int fd, std::size_t at_most, std::string& text) {
  char buf[65536];
  while (text.size() <= at_most) {
    // The extra byte shows that the file exceeds the bound: with at_most 10 and 10 bytes held, one
    // more is asked for, and 11 ends the loop.
    const std::size_t want = std::min(sizeof buf, at_most - text.size() + 1);
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(last_os_error());
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<WholeFile> read_whole(int fd, std::size_t bound) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(last_os_error());
  WholeFile f;
  f.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (f.size > bound) {
    f.too_large = true;
    return f;
  }
  // One allocation of the size it has now, and the byte that tells whether it grew.
  f.text.reserve(static_cast<std::size_t>(f.size) + 1);
  WUX_TRY(read_into(fd, bound, f.text));
  // A file reported as 5 bytes that grew to 20 under a bound of 10 stops at 11 bytes read: size
  // becomes 11 and the text is dropped.
  f.size = std::max<std::uint64_t>(f.size, f.text.size());
  if (f.text.size() > bound) {
    f.too_large = true;
    f.text = std::string();
  }
  return f;
}

std::string bytes_text(std::uint64_t bytes) {
  // Only exact multiples take the larger unit: 4194304 gives "4 MiB", 1536 stays "1536 bytes".
  // Zero divides evenly too, hence its exclusion.
  if (bytes != 0 && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes != 0 && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

std::string too_large_text(const std::string& path, std::uint64_t size, std::uint64_t bound) {
  return fmt::format("{} is a regular file of {} bytes, more than the {} that is read; left as it is", path, size,
                     bytes_text(bound));
}

}  // namespace wux
