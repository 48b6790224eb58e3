#include "src/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/app.h"

namespace wux::log_tail {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_tail(const std::string& path, std::optional<std::uint64_t> max_bytes) {
  const std::uint64_t limit = (max_bytes && *max_bytes < kMaxTail) ? *max_bytes : kMaxTail;
  struct stat st{};
  // A log that cannot be examined (none yet, above all) is an empty log.
  if (::stat(path.c_str(), &st) != 0) return std::string();
  Fd f;
  // Without waiting: a log replaced by a FIFO must not hold the thread.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return Err(last_os_error());
  if (::fstat(f.fd, &st) != 0) return Err(last_os_error());
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t n = std::min(size, limit);
  if (::lseek(f.fd, -static_cast<off_t>(n), SEEK_END) < 0) return Err(last_os_error());
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(n));
  std::size_t have = 0;
  // The window and no more: a log that grows while it is read, or a link to a device
  // that never ends, still answers at most n bytes.
  while (have < bytes.size()) {
    const ssize_t r = ::read(f.fd, bytes.data() + have, bytes.size() - have);
    if (r > 0) {
      have += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) break;
    if (errno == EINTR) continue;
    return Err(last_os_error());
  }
  bytes.resize(have);
  if (utf8::valid(bytes)) return bytes;
  return utf8::lossy(bytes);
}

Result<std::string> read_log_tail_impl(platform::App& app, std::optional<std::uint64_t> max_bytes) {
  const std::string& folder = app.folders().log;
  if (folder.empty()) return Err("unable to resolve the application's log folder");
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += kLogFileName;
  return read_tail(path, max_bytes);
}

}  // namespace wux::log_tail
