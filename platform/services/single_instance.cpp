#include "platform/services/single_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/os_error.h"
#include "base/thread_name.h"
#include "platform/test_settings.h"
#include "platform/unix_socket.h"

namespace wux::platform {
namespace {

Status own_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Err(last_os_error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Err(last_os_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return Err(fmt::format("{} is not a private folder of this user", path));
  return Ok();
}


bool read_exact(int fd, void* buf, std::size_t n, int timeout_ms) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    pollfd pf{fd, POLLIN, 0};
    const int r = ::poll(&pf, 1, timeout_ms);
    if (r <= 0) return false;
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A start's connection on the instance's side. The task that answers it holds it: one the
// main thread never runs (its loop has ended) closes it unanswered, which the start takes
// for a no.
struct Peer {
  explicit Peer(int f) : fd(f) {}
  ~Peer() { ::close(fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  const int fd;
};

// Writes the answer without ever waiting on the start; true when a yes was written.
bool answer(int fd, bool take) {
  const char ack = take ? 1 : 0;
  for (;;) {
    const ssize_t n = ::send(fd, &ack, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && take;
  }
}

}  // namespace

Result<std::string> instance_folder(const std::string& identifier) {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
    struct stat st {};
    if (::stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
      const std::string dir = std::string(rt) + "/" + identifier;
      if (own_private_dir(dir)) return dir;
    }
  }
  const std::string dir = fmt::format("/tmp/{}-{}", identifier, ::getuid());
  WUX_TRY(own_private_dir(dir));
  return dir;
}

namespace {

// Bounds what the socket's connect and sends may wait: a frozen instance's full queue holds
// the start no longer than its wait in all.
void send_until(int fd, std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  // A zero time-out would be none at all.
  const auto left = std::max(duration_cast<microseconds>(until - steady_clock::now()), microseconds(1));
  timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Whether the instance took the launch. When the wait runs out the reading is shut down
// before one last look: an answer the instance writes after that fails there, so it does
// not act on the launch, and one written before still counts. Only one side decides.
bool taken(int fd, std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  for (;;) {
    const auto left = ceil<milliseconds>(until - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd pf{fd, POLLIN, 0};
    const int r = ::poll(&pf, 1, static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char ack = 0;
    const ssize_t got = ::recv(fd, &ack, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 && ack == 1;
  }
  ::shutdown(fd, SHUT_RD);
  char ack = 0;
  return ::recv(fd, &ack, 1, MSG_DONTWAIT) == 1 && ack == 1;
}

}  // namespace

Status hand_over(const std::string& folder, const std::vector<std::string>& argv, const std::string& cwd,
                 std::chrono::steady_clock::time_point until) {
  auto addr = unix_address(folder + "/instance.sock");
  WUX_TRY(addr);
  const std::string body = dump_compact(json{{"argv", argv}, {"cwd", cwd}});
  if (body.size() > SingleInstanceService::kMaxMessage) return Err("arguments too long to hand over");
  // The first instance may hold the lock a moment before it listens.
  const auto listening_by = std::min(until, std::chrono::steady_clock::now() + SingleInstanceService::kListenWait);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(last_os_error());
    send_until(fd, until);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      const std::uint32_t n = htonl(static_cast<std::uint32_t>(body.size()));
      const bool ok = send_all(fd, &n, 4) && send_all(fd, body.data(), body.size()) && taken(fd, until);
      ::close(fd);
      if (ok) return Ok();
      return Err("the running instance did not take the hand-over");
    }
    const int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() > listening_by) return Err(os_error_text(err));
    ::usleep(20'000);
  }
}

namespace {

// Which socket an instance listens on: a new instance makes its own.
std::pair<ino_t, std::int64_t> socket_identity(const std::string& folder) {
  struct stat st {};
  if (::stat((folder + "/instance.sock").c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// A start that finds the lock held hands its arguments over, all within `within`. An instance
// that does not take them is ending (its exit has begun, or it was just killed) or gave no
// answer in time: once its lock is free this start is the instance, and an instance that came
// meanwhile is handed them instead; never the same instance twice. True: this start holds the
// lock now.
Result<bool> hand_over_or_lock(int lock_fd, const std::string& folder, const std::vector<std::string>& argv,
                               const std::string& cwd, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::optional<std::pair<ino_t, std::int64_t>> refused_by;
  Status last = Ok();
  for (;;) {
    if (const auto at = socket_identity(folder); at != refused_by) {
      if (last = hand_over(folder, argv, cwd, deadline); last) return false;
      refused_by = at;
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return Err(last_os_error());
    if (std::chrono::steady_clock::now() > deadline) return Err(last.error());
    ::usleep(20'000);
  }
}

}  // namespace

SingleInstanceService::~SingleInstanceService() {
  stop_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstanceService::add_listener(SecondLaunch l) {
  std::lock_guard g(m_);
  listeners_.push_back(std::move(l));
}

Status SingleInstanceService::init(CoreApp& app) {
  auto folder = instance_folder(app.identifier());
  WUX_TRY(folder);
  lock_fd_ = ::open((*folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return Err(last_os_error());
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Err(last_os_error());
    char cwd[4096];
    const std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    auto within = kHandOverWait;
    if (const auto t = process_test_settings(); t && t->hand_over_wait_ms > 0)
      within = std::chrono::milliseconds(t->hand_over_wait_ms);
    auto locked = hand_over_or_lock(lock_fd_, *folder, app.args(), here, within);
    if (!locked) return Err("single instance: " + locked.error());
    if (!*locked) {
      std::fflush(stdout);
      ::_exit(0);
    }
  }
  // We hold the lock, so any socket left behind is stale.
  socket_path_ = *folder + "/instance.sock";
  auto fd = listen_private(socket_path_);
  WUX_TRY(fd);
  listen_fd_ = *fd;
  CoreApp* a = &app;
  thread_ = std::thread([this, a] { serve(*a); });
  return Ok();
}

void SingleInstanceService::serve(CoreApp& app) {
  set_thread_name("wux-single-inst");
  const int read_ms = static_cast<int>(kReadWait.count());
  for (;;) {
    const int c = accept_same_user(listen_fd_, stop_);
    if (c < 0) return;
    auto peer = std::make_shared<Peer>(c);
    std::uint32_t n = 0;
    std::string body;
    bool ok = read_exact(c, &n, 4, read_ms);
    if (ok) {
      n = ntohl(n);
      ok = n <= kMaxMessage;
    }
    if (ok) {
      body.resize(n);
      ok = read_exact(c, body.data(), n, read_ms);
    }
    std::vector<std::string> argv;
    std::string cwd;
    if (ok) {
      auto j = parse_json(body);
      ok = j && j->is_object() && (*j)["argv"].is_array() && (*j)["cwd"].is_string();
      if (ok) {
        for (auto& v : (*j)["argv"]) {
          if (!v.is_string()) {
            ok = false;
            break;
          }
          argv.push_back(v.get<std::string>());
        }
        cwd = (*j)["cwd"].get<std::string>();
      }
    }
    if (!ok) continue;
    // The listeners hear the launches in the order they came, once the application is built
    // and every listener is in place; the callback may wait for the main thread, so it runs
    // off it.
    CoreApp* a = &app;
    app.post([this, a, peer, argv = std::move(argv), cwd = std::move(cwd)] {
      // Answered here, where the exit is decided: an instance whose exit has begun takes no
      // launch (the start is the instance next), and a launch whose start stopped waiting
      // (the answer cannot be written) is not acted on.
      if (!answer(peer->fd, !a->exit_code())) return;
      std::vector<SecondLaunch> ls;
      {
        std::lock_guard g(m_);
        ls = listeners_;
      }
      for (auto& l : ls) l(*a, argv, cwd);
      if (callback_) a->runtime().spawn([this, a, argv, cwd] { callback_(*a, argv, cwd); });
    });
  }
}

}  // namespace wux::platform
