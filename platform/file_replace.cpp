/*
 * Writes the text to a temporary file beside the target and renames it over the target only once
 * everything before has succeeded; the first error stops the later steps and is the one returned.
 */
#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"

namespace wux::platform {

Status replace_file(const std::string& path, std::string_view text, mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Err(last_os_error());
  std::size_t off = 0;
  Status st = Ok();
  while (st && off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = Err(last_os_error());
    else off += static_cast<std::size_t>(n);
  }
  // The mode is set explicitly because mkostemp creates the file with 0600.
  if (st && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) st = Err(last_os_error());
  if (::close(fd) != 0 && st) st = Err(last_os_error());
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Err(last_os_error());
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace wux::platform
