/*
 * Works out the per-user folders from the environment, with defaults under the home folder, and
 * creates folder chains on request. Finding the folders makes none of them; a caller that needs
 * one passes it to create_dirs. The download folder is the one case that also reads a
 * configuration file, user-dirs.dirs.
 */
#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "base/file_kind.h"
#include "base/os_error.h"

namespace wux::platform {
namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return v;  // XDG variables must be absolute to count
  return fallback;
}

// A real user-dirs.dirs is a few hundred bytes: a bound far above that.
constexpr std::size_t kUserDirsBound = 64 << 10;

// The download folder from user-dirs.dirs when it names one.
std::string user_dir_download(const std::string& home, const std::string& config) {
  // Opened without waiting: a FIFO there cannot hold the start. This runs before the log
  // does, so a file left alone is said on standard error.
  const std::string path = config + "/user-dirs.dirs";
  const std::string fallback = home + "/Downloads";
  const Opened o = open_regular(path, O_RDONLY);
  if (o.kind != 0)
    std::fprintf(stderr, "%s; left as it is, downloads go to %s\n", not_regular_kind_text(path, o.kind).c_str(),
                 fallback.c_str());
  // No descriptor means the default folder; the message above appears only when something other
  // than a regular file is there.
  if (o.fd < 0) return fallback;
  auto file = read_whole(o.fd, kUserDirsBound);
  ::close(o.fd);
  if (!file) return fallback;
  if (file->too_large) {
    std::fprintf(stderr, "%s, downloads go to %s\n", too_large_text(path, file->size, kUserDirsBound).c_str(),
                 fallback.c_str());
    return fallback;
  }
  const std::string_view key = "XDG_DOWNLOAD_DIR=\"";
  for (std::string_view rest = file->text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // The length test matters because the key itself ends in a quote: a line holding just the key
    // would pass the closing-quote test, and the length computed below would wrap around.
    if (!line.starts_with(key) || line.size() == key.size() || line.back() != '"') continue;
    std::string v(line.substr(key.size(), line.size() - key.size() - 1));
    // "$HOME/Files" with home "/home/u" becomes "/home/u/Files". A value that is still not
    // absolute is passed over and the scan goes on.
    if (v.starts_with("$HOME")) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/') return v;
  }
  return fallback;
}

}  // namespace

Result<Folders> xdg_folders(const std::string& identifier) {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return Err("No home directory found");
  }
  Folders f;
  f.home = home;
  // The configuration folder carries no identifier, unlike data, cache and log, since
  // user-dirs.dirs lies directly in it.
  f.config = env_or("XDG_CONFIG_HOME", home + "/.config");
  f.data = env_or("XDG_DATA_HOME", home + "/.local/share") + "/" + identifier;
  f.cache = env_or("XDG_CACHE_HOME", home + "/.cache") + "/" + identifier;
  f.log = env_or("XDG_STATE_HOME", home + "/.local/state") + "/" + identifier + "/logs";
  f.download = user_dir_download(home, f.config);
  // An absolute path in the environment wins over the one from the file.
  if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d && *d == '/') f.download = d;
  f.runtime = env_or("XDG_RUNTIME_DIR", "");
  return f;
}

// Makes each prefix in turn: "/a/b" tries "/a", then "/a/b", and the empty piece before the first
// slash is skipped. Folders made before a failure stay.
Status create_dirs(const std::string& path) {
  if (path.empty()) return Err(os_error_text(ENOENT));
  std::string cur;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = path.find('/', i);
    cur = path.substr(0, j == std::string::npos ? path.size() : j);
    i = (j == std::string::npos) ? path.size() + 1 : j + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return Err(last_os_error());
  }
  // EEXIST above also covers a plain file of that name, so the end result is checked to be a
  // folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(last_os_error());
  if (!S_ISDIR(st.st_mode)) return Err(os_error_text(ENOTDIR));
  return Ok();
}

}  // namespace wux::platform
