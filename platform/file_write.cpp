#include "platform/file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/file_kind.h"
#include "base/os_error.h"

namespace wux::platform {

namespace fs = std::filesystem;

namespace {

// The system's own bound on the links of one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
constexpr std::string_view kTempTag = ".wux-";
constexpr std::size_t kTempSuffix = 6;  // mkostemp's XXXXXX

std::string folder_of(const std::string& path) {
  const std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

std::string temp_prefix(const std::string& name) { return "." + name + std::string(kTempTag); }

// Removes the temporaries of `name` in `dir` that no writer holds: their writer was killed.
// A name is unlinked only while it still names the file whose lock was taken.
void sweep_temporaries(const std::string& dir, const std::string& name) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  const int lfd = ::dup(dfd);
  DIR* d = lfd >= 0 ? ::fdopendir(lfd) : nullptr;
  if (!d) {
    if (lfd >= 0) ::close(lfd);
    ::close(dfd);
    return;
  }
  const std::string prefix = temp_prefix(name);
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.size() == prefix.size() + kTempSuffix && n.starts_with(prefix)) found.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : found) {
    struct stat named {};
    if (::fstatat(dfd, n.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
    const int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, n.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      ::unlinkat(dfd, n.c_str(), 0);
    ::close(fd);
  }
  ::close(dfd);
}

// A fresh temporary beside `target`, locked; its descriptor, its path in `tmp`.
Result<int> make_temporary(const std::string& target, std::string& tmp) {
  const std::string base = folder_of(target) + "/" + temp_prefix(fs::path(target).filename().string());
  for (;;) {
    tmp = base + std::string(kTempSuffix, 'X');
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return Err(last_os_error());
    int locked;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const std::string e = last_os_error();
      ::unlink(tmp.c_str());
      ::close(fd);
      return Err(e);
    }
    // Another write's sweep may have taken the name between its making and the lock.
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(tmp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
}

// A link's target as the system finds it, its folder without "." and "..": the path a log names.
std::string physical(const std::string& at) {
  char* dir = ::realpath(folder_of(at).c_str(), nullptr);
  if (!dir) return at;
  std::string out = dir;
  std::free(dir);
  return (out == "/" ? out : out + "/") + fs::path(at).filename().string();
}

}  // namespace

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

Result<std::string> write_target(const std::string& path) {
  std::string at = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return Err(fmt::format("{}: {}", at, last_os_error()));
      if (links == 0) return at;
      // A link made before its target (a folder of dotfiles not checked out yet).
      const std::string dir = folder_of(at);
      if (struct stat ds {}; ::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
        return Err(fmt::format("{} is a link to {}, whose folder is not there; left as it is", path, at));
      return physical(at);
    }
    if (!S_ISLNK(st.st_mode)) {
      if (links == 0) {
        if (S_ISREG(st.st_mode)) return at;
        return Err(not_regular_kind_text(path, st.st_mode) + "; left as it is");
      }
      if (S_ISREG(st.st_mode)) return physical(at);
      return Err(fmt::format("{} is a link to {}, which is {}, not a regular file; left as it is", path, physical(at),
                             kind_text(st.st_mode)));
    }
    if (links == kMaxLinks) return Err(fmt::format("{} is a chain of more than {} links; left as it is", path, kMaxLinks));
    std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
      if (n < 0) return Err(fmt::format("{}: {}", at, last_os_error()));
      if (static_cast<std::size_t>(n) < to.size()) {
        to.resize(static_cast<std::size_t>(n));
        break;
      }
      // The link changed since its size was read.
      to.resize(to.size() * 2);
    }
    if (to.empty()) return Err(fmt::format("{} is a link to nothing; left as it is", at));
    at = to.front() == '/' ? to : (fs::path(folder_of(at)) / to).string();
  }
}

Status replace_file(const std::string& path, std::string_view text, mode_t mode) {
  WUX_TRY_ASSIGN(const std::string target, write_target(path));
  sweep_temporaries(folder_of(target), fs::path(target).filename().string());
  std::string tmp;
  WUX_TRY_ASSIGN(const int fd, make_temporary(target, tmp));
  std::size_t off = 0;
  Status st = Ok();
  while (st && off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = Err(last_os_error());
    else off += static_cast<std::size_t>(n);
  }
  if (st && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) st = Err(last_os_error());
  // The lock is held until the rename: until then a sweep must not take the file.
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = Err(last_os_error());
  if (!st) ::unlink(tmp.c_str());
  // The data was on the disk before the rename: closing can tell nothing more.
  ::close(fd);
  return st;
}

}  // namespace wux::platform
