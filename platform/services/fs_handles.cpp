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
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/thread_name.h"
#include "base/utf8.h"
#include "platform/services/fs_scope.h"
#include "platform/services/plugin_services.h"
#include "platform/services/resources.h"
#include "platform/services/service_table.h"

namespace wux::platform {

namespace {
Result<ScopedPath> resolve(CoreApp& app, const Invocation& inv, const std::string& path) {
  const json scope = app.context().acl ? app.context().acl->scopes("fs", inv.cmd, inv.window, inv.origin) : json::array();
  return fs_scope_resolve(path, scope, app.folders().download);
}
}  // namespace

Result<int> fs_scoped_open(CoreApp& app, const Invocation& inv, const std::string& path, int flags, mode_t mode) {
  auto p = resolve(app, inv, path);
  WUX_TRY(p);
  auto fd = open_regular_beneath(*p, flags, mode);
  WUX_TRY(fd);
  return fd->release();
}

Result<std::string> fs_read_scoped(CoreApp& app, const Invocation& inv, const std::string& path, std::uint64_t max) {
  auto p = resolve(app, inv, path);
  WUX_TRY(p);
  return read_regular_beneath(*p, max);
}

namespace {

namespace fs = std::filesystem;

// The process's count of open fs handles: a slot is taken before a file opens and given
// back when its handle goes.
struct HandleSlots {
  std::mutex m;
  std::size_t open = 0;
};

class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<HandleSlots> s) : s_(std::move(s)) {}
  Slot(Slot&& o) noexcept : s_(std::move(o.s_)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    --s_->open;
  }

 private:
  std::shared_ptr<HandleSlots> s_;
};

Result<Slot> take_slot(CoreApp& app) {
  auto s = app.shared_state<HandleSlots>();
  std::lock_guard l(s->m);
  if (s->open >= kFsMaxOpenHandles)
    return Err(fmt::format("the pages hold {} open files already; close some first", kFsMaxOpenHandles));
  ++s->open;
  return Slot(s);
}

struct Fd {
  int fd = -1;
  std::mutex m;
  Slot slot;
  Fd(int f, Slot s) : fd(f), slot(std::move(s)) {}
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

// Every watch of the process on one inotify instance, read by one thread: instances are
// few per user (and shared with the user's other programs), and a thread per watch would
// grow the process with the page's asking. A folder two watches hold is one inotify watch
// with both as its subscribers.
class WatchHub {
 public:
  ~WatchHub() {
    std::unique_lock l(m_);
    shut_down(l);
  }
  // A new watch of `owner`'s page, delivering nothing until started.
  Result<std::uint64_t> create(CoreApp& app, std::string owner, bool recursive) {
    std::lock_guard l(m_);
    if (ifd_ < 0) {
      ifd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (ifd_ < 0) return Err(last_os_error());
      stop_ = ::eventfd(0, EFD_CLOEXEC);
      if (stop_ < 0) {
        auto e = last_os_error();
        ::close(ifd_);
        ifd_ = -1;
        return Err(e);
      }
      app_ = &app;
      th_ = std::thread([this, ifd = ifd_, stop = stop_] { run(ifd, stop); });
    }
    if (watches_.size() >= kFsMaxWatches)
      return Err(fmt::format("the pages hold {} watches already; unwatch some first", kFsMaxWatches));
    const std::uint64_t id = next_++;
    watches_[id] = Sub{std::move(owner), 0, recursive, false, {}};
    return id;
  }
  // Watches `path` (canonical, in scope; `via` names the same file, as opened below the
  // scope) for watch `id`, and below it when recursive; links are not followed.
  Status add(std::uint64_t id, const std::string& path, const std::string& via) {
    std::lock_guard l(m_);
    return add_locked(id, path, via);
  }
  void start(std::uint64_t id, std::uint32_t rid) {
    std::lock_guard l(m_);
    if (auto w = watches_.find(id); w != watches_.end()) {
      w->second.rid = rid;
      w->second.started = true;
    }
  }
  void remove(std::uint64_t id) {
    std::unique_lock l(m_);
    auto w = watches_.find(id);
    if (w == watches_.end()) return;
    for (int wd : w->second.wds) {
      auto d = dirs_.find(wd);
      if (d == dirs_.end()) continue;
      d->second.erase(id);
      if (d->second.empty()) {
        (void)::inotify_rm_watch(ifd_, wd);
        dirs_.erase(d);
      }
    }
    folders_ -= w->second.wds.size();
    watches_.erase(w);
    // With no watch left the instance and its thread go: the process holds them only while
    // a page watches something.
    if (watches_.empty()) shut_down(l);
  }

 private:
  static constexpr std::uint32_t kMask =
      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DONT_FOLLOW;
  struct Sub {
    std::string owner;
    std::uint32_t rid = 0;
    bool recursive = false, started = false;
    std::set<int> wds;
  };
  struct Delivery {
    std::string owner;
    std::uint32_t rid;
    const char* kind;
    std::string path;
  };
  Status add_locked(std::uint64_t id, const std::string& path, const std::string& via) {
    auto w = watches_.find(id);
    if (w == watches_.end()) return Err("watch not found");
    if (auto st = add_one(w->second, id, via.empty() ? path : via, path, via.empty()); !st) return st;
    std::error_code ec;
    if (w->second.recursive && fs::is_directory(fs::symlink_status(path, ec))) {
      for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
          if (auto st = add_one(w->second, id, it->path().string(), it->path().string(), true); !st) return st;
      }
    }
    return Ok();
  }
  Status add_one(Sub& sub, std::uint64_t id, const std::string& target, const std::string& name, bool no_follow) {
    if (sub.wds.size() >= kFsMaxWatchedFolders || folders_ >= kFsMaxWatchedFolders)
      return Err(fmt::format("the watches hold at most {} folders", kFsMaxWatchedFolders));
    const int wd = ::inotify_add_watch(ifd_, target.c_str(), no_follow ? kMask : kMask & ~IN_DONT_FOLLOW);
    if (wd < 0) return Err(last_os_error());
    dirs_[wd][id] = name;
    if (sub.wds.insert(wd).second) ++folders_;
    return Ok();
  }
  // The inotify watch `wd` is gone (its folder went, or it was taken away).
  void forget(int wd) {
    auto d = dirs_.find(wd);
    if (d == dirs_.end()) return;
    for (const auto& [id, name] : d->second)
      if (auto w = watches_.find(id); w != watches_.end() && w->second.wds.erase(wd)) --folders_;
    dirs_.erase(d);
  }
  // Ends the reading thread and closes the instance; the lock is given up while the thread
  // finishes, since it takes the lock itself. A watch made meanwhile gets a new instance.
  void shut_down(std::unique_lock<std::mutex>& l) {
    std::thread th = std::move(th_);
    const int ifd = std::exchange(ifd_, -1), stop = std::exchange(stop_, -1);
    dirs_.clear();
    l.unlock();
    if (stop >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(stop, &one, sizeof one);
    }
    if (th.joinable()) th.join();
    if (ifd >= 0) ::close(ifd);
    if (stop >= 0) ::close(stop);
    l.lock();
  }
  void run(int ifd, int stop) {
    set_thread_name("wux-fs-watch");
    alignas(inotify_event) char buf[16384];
    for (;;) {
      pollfd p[2] = {{ifd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      const ssize_t n = ::read(ifd, buf, sizeof buf);
      if (n <= 0) continue;
      std::vector<Delivery> out;
      {
        std::lock_guard l(m_);
        if (ifd != ifd_) return;  // this instance was shut down while its events were read
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          auto d = dirs_.find(e->wd);
          if (d == dirs_.end()) continue;
          const char* kind = nullptr;
          if (e->mask & (IN_CREATE | IN_MOVED_TO)) kind = "create";
          else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) kind = "remove";
          else if (e->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) kind = "modify";
          if (e->mask & IN_IGNORED) {
            forget(e->wd);
            continue;
          }
          if (!kind) continue;
          const std::vector<std::pair<std::uint64_t, std::string>> subs(d->second.begin(), d->second.end());
          for (const auto& [id, name] : subs) {
            auto w = watches_.find(id);
            if (w == watches_.end() || !w->second.started) continue;
            const std::string path = e->len ? name + "/" + e->name : name;
            // A folder made below a recursive watch is watched too (never through a link).
            if (w->second.recursive && (e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)))
              (void)add_locked(id, path, {});
            out.push_back(Delivery{w->second.owner, w->second.rid, kind, path});
          }
        }
      }
      for (const auto& d : out)
        (void)app_->emit_to(d.owner, "fs://watch",
                            json{{"id", d.rid}, {"kind", d.kind}, {"paths", json::array({utf8::lossy(d.path)})}});
    }
  }
  std::mutex m_;
  CoreApp* app_ = nullptr;
  int ifd_ = -1, stop_ = -1;
  std::uint64_t next_ = 1;
  std::size_t folders_ = 0;  // every watch's folders, each counted per watch
  std::map<std::uint64_t, Sub> watches_;
  std::map<int, std::map<std::uint64_t, std::string>> dirs_;  // inotify watch -> its watches' names for it
  std::thread th_;
};

// A page's watch: its folders on the process's hub, until it is released.
class Watch {
 public:
  Watch(std::shared_ptr<WatchHub> hub, std::uint64_t id) : hub_(std::move(hub)), id_(id) {}
  ~Watch() { hub_->remove(id_); }
  Status add(const std::string& path, const std::string& via) { return hub_->add(id_, path, via); }
  void start(std::uint32_t rid) { hub_->start(id_, rid); }

 private:
  std::shared_ptr<WatchHub> hub_;
  std::uint64_t id_;
};

// The handle is held as a resource of the calling page; the reply is its id.
Reply keep(ServiceCall& c, std::string kind, std::shared_ptr<void> v) {
  WUX_TRY_ASSIGN(auto rid, resources(c.app).add(c.inv.window, std::move(kind), std::move(v), 65536));
  return ordered_json(rid);
}

Reply open_lines(ServiceCall& c, std::string path) {
  WUX_TRY_ASSIGN(auto slot, take_slot(c.app));
  WUX_TRY_ASSIGN(auto fd, fs_scoped_open(c.app, c.inv, path, O_RDONLY));
  return keep(c, "fs-lines", std::make_shared<LineReader>(fd, std::move(slot)));
}

Reply next_line(ServiceCall& c, std::uint64_t rid) {
  auto r = resources(c.app).get<LineReader>(c.inv.window, rid, "fs-lines");
  if (!r) return Err(fmt::format("line reader {} not found", rid));
  CoreApp* ap = &c.app;
  const std::string window = c.inv.window;
  c.app.runtime().spawn_blocking([ap, r, reply = c.later(), window, id = rid] {
    auto line = r->next();
    if (!line) return (void)reply->reject(line.error());
    if (!*line) {
      // The reader is done: it closes with its last answer.
      ap->post([ap, window, id] { resources(*ap).close(window, id); });
      return (void)reply->resolve(ordered_json{{"line", nullptr}, {"done", true}});
    }
    reply->resolve(ordered_json{{"line", utf8::lossy(**line)}, {"done", false}});
  });
  return ordered_json(nullptr);
}

Reply open_file(ServiceCall& c, std::string path, std::optional<json> o) {
  const json opts = o && o->is_object() ? *o : json::object();
  auto flag = [&](const char* k, bool d) { return opts.contains(k) && opts[k].is_boolean() ? opts[k].get<bool>() : d; };
  const bool append = flag("append", false), write = flag("write", false) || append;
  const bool read = flag("read", !write);
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (append) flags |= O_APPEND;
  // Emptying a file is writing it: a handle that may not write may not truncate either.
  if (flag("truncate", false)) {
    if (!write) return Err("truncating a file needs write access");
    flags |= O_TRUNC;
  }
  if (flag("create", false) && write) flags |= O_CREAT;
  if (flag("createNew", false) && write) flags |= O_CREAT | O_EXCL;
  mode_t mode = 0644;
  if (auto m = opts.find("mode"); m != opts.end())
    if (auto v = json_u64(*m); v && *v <= 0777) mode = static_cast<mode_t>(*v);
  WUX_TRY_ASSIGN(auto slot, take_slot(c.app));
  WUX_TRY_ASSIGN(auto fd, fs_scoped_open(c.app, c.inv, path, flags, mode));
  return keep(c, "fs-file", std::make_shared<Fd>(fd, std::move(slot)));
}

Reply write_file(ServiceCall& c, std::uint64_t rid, Bytes bytes) {
  auto f = resources(c.app).get<Fd>(c.inv.window, rid, "fs-file");
  if (!f) return Err(fmt::format("file {} not found", rid));
  c.app.runtime().spawn_blocking([f, reply = c.later(), data = std::move(bytes.data)] {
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
  return ordered_json(nullptr);
}

Reply watch(ServiceCall& c, json paths, std::optional<json> o) {
  const json list = paths.is_string() ? json::array({paths}) : paths;
  if (!list.is_array() || list.empty() || !std::all_of(list.begin(), list.end(), [](const json& p) { return p.is_string(); }))
    return Err(args::invalid_type(c.cmd, "paths", "a sequence of paths"));
  const bool recursive = o && o->is_object() && o->value("recursive", false);
  auto hub = c.app.shared_state<WatchHub>();
  WUX_TRY_ASSIGN(auto id, hub->create(c.app, c.inv.window, recursive));
  auto w = std::make_shared<Watch>(hub, id);
  for (const auto& p : list) {
    WUX_TRY_ASSIGN(auto checked, resolve(c.app, c.inv, p.get<std::string>()));
    // The watch goes on what was opened below the scope, not on a path that could change.
    WUX_TRY_ASSIGN(auto fd, open_beneath(checked, O_PATH));
    WUX_TRY(w->add(checked.canonical, fmt::format("/proc/self/fd/{}", fd.get())));
  }
  WUX_TRY_ASSIGN(auto rid, resources(c.app).add(c.inv.window, "fs-watch", w, 65536));
  w->start(rid);
  return ordered_json(rid);
}

}  // namespace

void add_fs_handle_commands(ServiceTable<FsService>& t) {
  t.add<std::string>("read_text_file_lines", {"path"}, open_lines);
  t.add<std::uint64_t>("read_text_file_lines_next", {"rid"}, next_line);
  t.add<std::string, std::optional<json>>("open", {"path", "options"}, open_file);
  t.add<std::uint64_t, Bytes>("write", {"rid", "data"}, write_file);
  t.add<json, std::optional<json>>("watch", {"paths", "options"}, watch);
  t.add<std::uint64_t>("unwatch", {"rid"}, [](ServiceCall& c, std::uint64_t rid) -> Reply {
    if (resources(c.app).kind_of(c.inv.window, rid) != "fs-watch" || !resources(c.app).close(c.inv.window, rid))
      return Err(fmt::format("watch {} not found", rid));
    return ordered_json(nullptr);
  });
}

}  // namespace wux::platform
