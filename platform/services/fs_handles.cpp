// The file-system area's handles: a text file read line by line, files opened for writing,
// and folders watched through inotify. Each is a resource of the calling page, inside the
// same scope as every other fs command.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include "base/os_error.h"
#include "base/thread_name.h"
#include "base/utf8.h"
#include "platform/services/fs_scope.h"
#include "platform/services/plugin_services.h"
#include "platform/services/resources.h"
#include "platform/services/service_args.h"

namespace wux::platform {

namespace {
Result<ScopedPath> resolve(CoreApp& app, const Invocation& inv, const std::string& path) {
  const json scope = app.context().acl ? app.context().acl->scopes("fs", inv.cmd, inv.window, inv.origin) : json::array();
  return fs_scope_resolve(path, scope, app.folders().download);
}
}  // namespace

Result<int> fs_scoped_open(CoreApp& app, const Invocation& inv, const std::string& path, int flags, mode_t mode) {
  auto p = resolve(app, inv, path);
  if (!p) return Err(p.error());
  auto fd = open_regular_beneath(*p, flags, mode);
  if (!fd) return Err(fd.error());
  return fd->release();
}

Result<std::string> fs_read_scoped(CoreApp& app, const Invocation& inv, const std::string& path, std::uint64_t max) {
  auto p = resolve(app, inv, path);
  if (!p) return Err(p.error());
  return read_regular_beneath(*p, max);
}

namespace {

namespace fs = std::filesystem;
using svc::Args;

struct Fd {
  int fd = -1;
  std::mutex m;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct LineReader : Fd {
  using Fd::Fd;
  std::string buf;
  bool eof = false;
  // The next line without its line break; none at the end.
  Result<std::optional<std::string>> next() {
    std::lock_guard l(m);
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      if (eof) {
        if (buf.empty()) return std::optional<std::string>();
        std::string line = std::move(buf);
        buf.clear();
        return std::optional<std::string>(std::move(line));
      }
      if (buf.size() > kFsMaxLine) return Err(fmt::format("line is longer than {} bytes", kFsMaxLine));
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(last_os_error());
      if (n == 0) eof = true;
      else buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

// One inotify instance per watch, served by a thread that ends when the watch is released.
class Watch {
 public:
  Watch(CoreApp& app, std::string owner, bool recursive) : app_(app), owner_(std::move(owner)), recursive_(recursive) {}
  ~Watch() {
    if (stop_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
    }
    if (th_.joinable()) th_.join();
    if (ifd_ >= 0) ::close(ifd_);
    if (stop_ >= 0) ::close(stop_);
  }
  Status open() {
    ifd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (ifd_ < 0 || stop_ < 0) return Err(last_os_error());
    return Ok();
  }
  // Watches `path` (canonical, in scope; `via` names the same file, as opened below the
  // scope), and below it when recursive; links are not followed.
  Status add(const std::string& path, const std::string& via = {}) {
    if (auto st = add_one(via.empty() ? path : via, path, via.empty()); !st) return st;
    std::error_code ec;
    if (recursive_ && fs::is_directory(fs::symlink_status(path, ec))) {
      for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
          if (auto st = add_one(it->path().string(), it->path().string(), true); !st) return st;
      }
    }
    return Ok();
  }
  void start(std::uint32_t rid) {
    rid_ = rid;
    th_ = std::thread([this] { run(); });
  }

 private:
  static constexpr std::uint32_t kMask =
      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DONT_FOLLOW;
  Status add_one(const std::string& target, const std::string& name, bool no_follow) {
    if (dirs_.size() >= kFsMaxWatchedFolders) return Err(fmt::format("a watch holds at most {} folders", kFsMaxWatchedFolders));
    const int wd = ::inotify_add_watch(ifd_, target.c_str(), no_follow ? kMask : kMask & ~IN_DONT_FOLLOW);
    if (wd < 0) return Err(last_os_error());
    dirs_[wd] = name;
    return Ok();
  }
  void run() {
    set_thread_name("wux-fs-watch");
    alignas(inotify_event) char buf[16384];
    for (;;) {
      pollfd p[2] = {{ifd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      const ssize_t n = ::read(ifd_, buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        auto d = dirs_.find(e->wd);
        if (d == dirs_.end()) continue;
        const std::string path = e->len ? d->second + "/" + e->name : d->second;
        const char* kind = nullptr;
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) kind = "create";
        else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) kind = "remove";
        else if (e->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) kind = "modify";
        if (e->mask & IN_IGNORED) dirs_.erase(e->wd);
        if (!kind) continue;
        // A folder made below a recursive watch is watched too (never through a link).
        if (recursive_ && (e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO))) (void)add(path);
        (void)app_.emit_to(owner_, "fs://watch",
                           json{{"id", rid_}, {"kind", kind}, {"paths", json::array({utf8::lossy(path)})}});
      }
    }
  }
  CoreApp& app_;
  std::string owner_;
  bool recursive_;
  int ifd_ = -1, stop_ = -1;
  std::uint32_t rid_ = 0;
  std::map<int, std::string> dirs_;  // the watch thread's own after start()
  std::thread th_;
};

void keep(CoreApp& app, Invocation& inv, std::string kind, std::shared_ptr<void> v) {
  auto rid = resources(app).add(inv.window, std::move(kind), std::move(v), 65536);
  if (!rid) return (void)inv.reply->reject(rid.error());
  inv.reply->resolve(*rid);
}

}  // namespace

bool handle_fs_handles(CoreApp& app, std::string_view command, Invocation& inv) {
  const std::string cmd(command);
  Args a(cmd, inv);
  if (command == "read_text_file_lines") {
    auto path = a.str("path");
    if (!a.ok()) return true;
    auto fd = fs_scoped_open(app, inv, *path, O_RDONLY);
    if (!fd) return inv.reply->reject(fd.error()), true;
    return keep(app, inv, "fs-lines", std::make_shared<LineReader>(*fd)), true;
  }
  if (command == "read_text_file_lines_next") {
    auto rid = a.u64("rid");
    if (!a.ok()) return true;
    auto r = resources(app).get<LineReader>(inv.window, *rid, "fs-lines");
    if (!r) return inv.reply->reject(fmt::format("line reader {} not found", *rid)), true;
    CoreApp* ap = &app;
    const std::string window = inv.window;
    app.runtime().spawn_blocking([ap, r, reply = inv.reply, window, id = *rid] {
      auto line = r->next();
      if (!line) return (void)reply->reject(line.error());
      if (!*line) {
        // The reader is done: it closes with its last answer.
        ap->post([ap, window, id] { resources(*ap).close(window, id); });
        return (void)reply->resolve(ordered_json{{"line", nullptr}, {"done", true}});
      }
      reply->resolve(ordered_json{{"line", utf8::lossy(**line)}, {"done", false}});
    });
    return true;
  }
  if (command == "open") {
    auto path = a.str("path");
    const json* o = a.value("options", false);
    if (!a.ok()) return true;
    const json opts = o && o->is_object() ? *o : json::object();
    auto flag = [&](const char* k, bool d) { return opts.contains(k) && opts[k].is_boolean() ? opts[k].get<bool>() : d; };
    const bool append = flag("append", false), write = flag("write", false) || append;
    const bool read = flag("read", !write);
    int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (append) flags |= O_APPEND;
    if (flag("truncate", false)) flags |= O_TRUNC;
    if (flag("create", false) && write) flags |= O_CREAT;
    if (flag("createNew", false) && write) flags |= O_CREAT | O_EXCL;
    mode_t mode = 0644;
    if (auto m = opts.find("mode"); m != opts.end())
      if (auto v = json_u64(*m); v && *v <= 0777) mode = static_cast<mode_t>(*v);
    auto fd = fs_scoped_open(app, inv, *path, flags, mode);
    if (!fd) return inv.reply->reject(fd.error()), true;
    return keep(app, inv, "fs-file", std::make_shared<Fd>(*fd)), true;
  }
  if (command == "write") {
    auto rid = a.u64("rid");
    auto data = a.bytes("data");
    if (!a.ok()) return true;
    auto f = resources(app).get<Fd>(inv.window, *rid, "fs-file");
    if (!f) return inv.reply->reject(fmt::format("file {} not found", *rid)), true;
    app.runtime().spawn_blocking([f, reply = inv.reply, data = std::move(*data)] {
      std::lock_guard l(f->m);
      std::size_t off = 0;
      while (off < data.size()) {
        const ssize_t n = ::write(f->fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return (void)reply->reject(last_os_error());
        off += static_cast<std::size_t>(n);
      }
      reply->resolve(off);
    });
    return true;
  }
  if (command == "watch") {
    const json* paths = a.value("paths");
    const json* o = a.value("options", false);
    if (!a.ok()) return true;
    const json list = paths->is_string() ? json::array({*paths}) : *paths;
    if (!list.is_array() || list.empty() ||
        !std::all_of(list.begin(), list.end(), [](const json& p) { return p.is_string(); }))
      return inv.reply->reject(svc::invalid_type(cmd, "paths", "a sequence of paths")), true;
    const bool recursive = o && o->is_object() && o->value("recursive", false);
    auto w = std::make_shared<Watch>(app, inv.window, recursive);
    if (auto st = w->open(); !st) return inv.reply->reject(st.error()), true;
    for (const auto& p : list) {
      auto checked = resolve(app, inv, p.get<std::string>());
      if (!checked) return inv.reply->reject(checked.error()), true;
      // The watch goes on what was opened below the scope, not on a path that could change.
      auto fd = open_beneath(*checked, O_PATH);
      if (!fd) return inv.reply->reject(fd.error()), true;
      if (auto st = w->add(checked->canonical, fmt::format("/proc/self/fd/{}", fd->get())); !st)
        return inv.reply->reject(st.error()), true;
    }
    auto rid = resources(app).add(inv.window, "fs-watch", w, 65536);
    if (!rid) return inv.reply->reject(rid.error()), true;
    w->start(*rid);
    inv.reply->resolve(*rid);
    return true;
  }
  if (command == "unwatch") {
    auto rid = a.u64("rid");
    if (!a.ok()) return true;
    if (resources(app).kind_of(inv.window, *rid) != "fs-watch" || !resources(app).close(inv.window, *rid))
      return inv.reply->reject(fmt::format("watch {} not found", *rid)), true;
    inv.reply->resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace wux::platform
