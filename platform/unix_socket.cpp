/*
 * Sets up Unix stream sockets bound to a path and serves peers running under the same uid. A
 * server passes the descriptor from listen_private to accept_same_user, then writes to the
 * accepted peer with send_all. The caller owns both descriptors and must close them.
 */
#include "platform/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/os_error.h"

namespace wux::platform {

Result<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // `>=` keeps a byte for the terminating NUL: with Linux's 108-byte sun_path, 107 characters fit
  // and 108 are refused.
  if (path.size() >= sizeof a.sun_path) return Err("socket path too long");
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

Result<int> listen_private(const std::string& path, int backlog) {
  auto addr = unix_address(path);
  WUX_TRY(addr);
  // Only a socket nobody listens on any more is replaced; any other file is left alone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Err(fmt::format("{} exists and is not a socket", path));
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return Err(last_os_error());
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
    // Saved at once, since close() may overwrite errno.
    const int err = errno;
    ::close(probe);
    if (live) return Err(fmt::format("{} is in use by a running process", path));
    // Only a refused connection shows that nobody listens; after any other failure the file stays.
    if (err != ECONNREFUSED) return Err(os_error_text(err));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(last_os_error());
  } else if (errno != ENOENT) {
    return Err(last_os_error());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(last_os_error());
  // bind() creates the file with mode 0777 less the umask, so 0700 here: group and others have no
  // access even before chmod narrows it to 0600.
  const mode_t old = ::umask(077);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
    const int err = errno;
    ::close(fd);
    return Err(os_error_text(err));
  }
  return fd;
}

int accept_same_user(int listen_fd, const std::atomic<bool>& stop) {
  while (!stop) {
    const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      // Shutting the socket down makes accept4 fail, so `stop` must be set first; other failures
      // are retried after 10 ms rather than in a busy loop.
      if (stop) return -1;
      ::usleep(10'000);
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) return c;
    ::close(c);
  }
  return -1;
}

bool send_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send() may take only part: if 4 of 10 bytes go, the next round sends the other 6.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace wux::platform
