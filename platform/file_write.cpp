#include "platform/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/os_error.h"

namespace wux::platform {

namespace fs = std::filesystem;

Status make_dirs(const std::string& path, fs::perms perms) {
  std::error_code ec;
  fs::path p(path);
  std::vector<fs::path> made;
  while (!p.empty() && !fs::exists(p, ec)) {
    made.push_back(p);
    p = p.parent_path();
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::mkdir(it->c_str(), static_cast<mode_t>(perms)) != 0 && errno != EEXIST) return Err(last_os_error());
  }
  return Ok();
}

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
  if (st && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) st = Err(last_os_error());
  if (::close(fd) != 0 && st) st = Err(last_os_error());
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Err(last_os_error());
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace wux::platform
