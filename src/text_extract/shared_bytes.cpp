// How a file is read into shared bytes: in a turn of its budget, growing with the file where
// the turn allows (shared_bytes.h).
#include "src/text_extract/shared_bytes.h"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/file_kind.h"
#include "base/os_error.h"
#include "platform/app.h"
#include "platform/spawn.h"
#include "src/text_extract/helper_wire.h"
#include "src/text_extract/pool.h"

namespace wux::text_extract::pool {
namespace {
// The first turn of a copy whose length the file does not tell (a file of the system's, of
// size 0), and the least a copy grows by.
constexpr std::size_t kFirstStep = 256 * 1024;
// What a copy that has all it holds reads to tell whether the file has more.
constexpr std::size_t kProbe = 4096;

// Copies of similar size queue together: within one caller's asks, a copy that fits goes by
// a larger one that does not.
std::string size_class(std::uint64_t bytes) { return std::to_string(std::bit_width(bytes)); }

// Runs `f` on the runtime's blocking pool; here when the runtime is gone.
void on_blocking_pool(const std::weak_ptr<platform::Runtime::Life>& life, std::function<void()> f) {
  if (auto l = life.lock()) {
    std::unique_lock g(l->m);
    if (l->rt) {
      l->rt->spawn_blocking(std::move(f));
      return;
    }
  }
  f();
}

// Moves up to `n` bytes from the file to the end of the memory file: inside the system where
// it can (the helper reads them there, and no page of them is touched here), else through
// `buf`. Answers the bytes moved, 0 at the end of the file, -1 on an error (errno).
ssize_t move_bytes(int to, int from, std::size_t n, bool& in_system, std::unique_ptr<char[]>& buf, bool first) {
  constexpr std::size_t kBuf = 256 * 1024;
  while (in_system) {
    const ssize_t r = ::sendfile(to, from, nullptr, std::min<std::size_t>(n, 1 << 30));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && first && (errno == EINVAL || errno == ENOSYS)) {
      in_system = false;  // a file system without it
      break;
    }
    return r;
  }
  if (!buf) buf.reset(new char[kBuf]);
  for (;;) {
    const ssize_t r = ::read(from, buf.get(), std::min(n, kBuf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    for (ssize_t done = 0; done < r;) {
      const ssize_t w = ::write(to, buf.get() + done, static_cast<std::size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -1;
      done += w;
    }
    return r;
  }
}
}  // namespace

int CopyBudget::share_of(std::uint64_t bytes) { return bytes > kLargeDocument ? 1 : 0; }

namespace {
platform::Admission::Options share_options(std::string what, std::uint64_t bytes, unsigned let_off, const Limits& l) {
  platform::Admission::Options o;
  o.what = fmt::format("copy memory of documents {} ({} MiB in all)", what, bytes >> 20);
  o.capacity = bytes;
  // The rest is room for the other callers at once.
  o.per_caller = bytes / 4 * 3;
  o.wait_limit = l.copy_wait;
  o.let_off_after = l.copy_let_off_after;
  o.max_let_off = let_off;
  o.patience = 0;
  return o;
}
}  // namespace

CopyBudget::CopyBudget(platform::Runtime& rt, const Limits& l)
    : rt_(rt),
      small_(rt, share_options("up to 8 MiB", l.small_copies, l.small_copies_let_off, l)),
      large_(rt, share_options("over 8 MiB", l.large_copies, l.large_copies_let_off, l)) {}

namespace {
struct BudgetOf {
  std::once_flag once;
  std::shared_ptr<CopyBudget> budget;
};
}  // namespace

std::shared_ptr<CopyBudget> copy_budget(platform::App& app) {
  auto of = app.shared_state<BudgetOf>();
  std::call_once(of->once, [&] { of->budget = std::make_shared<CopyBudget>(app.runtime(), limits()); });
  return of->budget;
}

// One read of a file into a memory file, taking its copy memory from a budget (or none).
struct CopyRead : std::enable_shared_from_this<CopyRead> {
  std::weak_ptr<CopyBudget> budget;
  std::weak_ptr<platform::Runtime::Life> life;
  std::string caller, path;
  SharedBytes::Bound bound;
  std::uint64_t units = 0;  // the turn it asks for next
  SharedBytes::Then then;

  // What a pass over the file gave: the copy or an error, or else the turn to ask for
  // because the file holds more than the copy may.
  struct Pass {
    std::optional<Result<SharedBytes>> done;
    std::uint64_t want = 0;
  };

  // Copies the file as the grant allows, growing it within its share where it can: a copy in
  // the small share stays one of a small document. Without a budget, the copy is unbounded.
  static Pass pass(const std::string& p, SharedBytes::Bound bound, SharedBytes s, int share, bool bounded) {
    auto opened = open_regular_for_reading(p);
    if (!opened) return {Err(std::move(opened.error())), 0};
    const int fd = *opened;
    const OwnedFd closer{fd};
    s.fd_ = new_memfd();
    if (s.fd_ < 0) return {Err(last_os_error()), 0};
    bool in_system = true;
    std::unique_ptr<char[]> buf;
    // What the file says it holds now, for a file the system gives the size of.
    const auto reported = [&]() -> std::uint64_t {
      struct stat st{};
      return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    };
    // The most this copy reads: the bound, or, for a file that grew past it and is read whole,
    // a byte past what it holds now (a byte more tells it grew on).
    std::size_t max_bytes = bound.at_most;
    const auto follow = [&] {
      if (bound.grown_at_most <= max_bytes) return false;
      const std::uint64_t now = std::min<std::uint64_t>(reported(), bound.grown_at_most - 1) + 1;
      if (now <= max_bytes) return false;
      max_bytes = static_cast<std::size_t>(now);
      return true;
    };
    // The size to ask for when the file has more than this copy may hold.
    const auto larger = [&] {
      std::uint64_t want = std::max<std::uint64_t>(2 * std::uint64_t{s.size_}, kFirstStep);
      follow();
      want = std::max(want, reported());
      return std::min<std::uint64_t>(want, max_bytes);
    };
    bool ended = false;
    while (s.size_ < max_bytes || follow()) {
      const std::uint64_t held = bounded ? s.grant_.units() : max_bytes;
      // Within what is held; past it, a few bytes tell whether the file has more (a page's
      // worth: some files of the system read only in whole entries).
      const std::size_t room = held > s.size_ ? static_cast<std::size_t>(held - s.size_) : kProbe;
      const ssize_t n = move_bytes(s.fd_, fd, std::min(room, max_bytes - s.size_), in_system, buf, s.size_ == 0);
      if (n < 0) return {Err(last_os_error()), 0};
      if (n == 0) {
        ended = true;
        break;
      }
      s.size_ += static_cast<std::size_t>(n);
      if (!bounded || s.size_ <= held) continue;
      // The file is longer than the turn it had: it grew, or its size was not known.
      // It doubles, within the turn's share: one of small documents stays one. A copy let off
      // counts no more, so it may not grow either.
      std::uint64_t more = std::min<std::uint64_t>(std::max<std::uint64_t>(s.size_, kFirstStep), max_bytes - held);
      if (share == 0) more = std::min(more, kLargeDocument - std::min(held, kLargeDocument));
      if (held + more < s.size_ || s.grant_.is_let_off() || !s.grant_.try_grow(more)) return {std::nullopt, larger()};
    }
    if (bounded && s.grant_.units() > s.size_) s.grant_.shrink(s.grant_.units() - s.size_);
    s.cut_ = !ended;
    if (s.size_ > 0) {
      void* m = ::mmap(nullptr, s.size_, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd_, 0);
      if (m == MAP_FAILED) return {Err(last_os_error()), 0};
      s.data_ = static_cast<char*>(m);
      s.cap_ = s.size_;
    }
    return {std::move(s), 0};
  }

  // Asks for a turn of `units`. One that comes at once is taken here, on the thread that
  // asks (one of the blocking pool); a turn that waits runs the pass on the blocking pool
  // once it comes.
  void ask(std::uint64_t units) {
    const int share = CopyBudget::share_of(units);
    auto b = budget.lock();
    if (!b) return then(Err(std::string("copy memory of documents: the application is ending")));
    const platform::Admission::Key key{caller, size_class(units)};
    if (auto g = b->share(share).acquire_now(key, units)) return granted(share, std::move(*g));
    auto self = shared_from_this();
    b->share(share).acquire(key, units, [self, share](Result<platform::Admission::Grant> g) {
      auto box = std::make_shared<Result<platform::Admission::Grant>>(std::move(g));
      on_blocking_pool(self->life, [self, share, box] { self->granted(share, std::move(*box)); });
    });
  }

  void granted(int share, Result<platform::Admission::Grant> g) {
    if (!g) return then(Err(std::move(g.error())));
    SharedBytes s;
    s.grant_ = std::move(*g);
    Pass r = pass(path, bound, std::move(s), share, true);
    // What it held went with the pass: the next turn waits holding nothing.
    if (!r.done) return ask(r.want);
    then(std::move(*r.done));
  }
};

SharedBytes::SharedBytes(SharedBytes&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      cut_(std::exchange(o.cut_, false)),
      grant_(std::move(o.grant_)) {}
SharedBytes& SharedBytes::operator=(SharedBytes&& o) noexcept {
  if (this != &o) {
    this->~SharedBytes();
    new (this) SharedBytes(std::move(o));
  }
  return *this;
}
SharedBytes::~SharedBytes() {
  if (data_) ::munmap(data_, cap_);
  if (fd_ >= 0) ::close(fd_);
}

Result<SharedBytes> SharedBytes::copy_of(std::string_view bytes) {
  SharedBytes s;
  s.fd_ = new_memfd();
  if (s.fd_ < 0) return Err(last_os_error());
  if (!bytes.empty()) {
    if (::ftruncate(s.fd_, static_cast<off_t>(bytes.size())) != 0) return Err(last_os_error());
    void* m = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, s.fd_, 0);
    if (m == MAP_FAILED) return Err(last_os_error());
    s.data_ = static_cast<char*>(m);
    s.cap_ = s.size_ = bytes.size();
    std::memcpy(s.data_, bytes.data(), bytes.size());
  }
  return s;
}

Result<SharedBytes> SharedBytes::read_file(std::string_view path, std::size_t max_bytes) {
  return read_file(path, Bound{max_bytes});
}

Result<SharedBytes> SharedBytes::read_file(std::string_view path, Bound bound) {
  // The system would stop at a NUL and read another file.
  if (path.find('\0') != std::string_view::npos) return Err(std::string(platform::kNulByteText));
  return std::move(*CopyRead::pass(std::string(path), bound, SharedBytes(), 0, false).done);
}

ReadNow SharedBytes::read_file_now(const std::shared_ptr<CopyBudget>& budget, std::string_view caller,
                                   std::string_view path, Bound bound, std::optional<std::uint64_t> size) {
  if (path.find('\0') != std::string_view::npos) return {Err(std::string(platform::kNulByteText)), nullptr};
  const std::string p(path);
  // The turn comes before the file is opened, at the size it has now; one whose size is
  // not known takes a first step and grows.
  if (!size) {
    struct stat pre{};
    size = ::stat(p.c_str(), &pre) == 0 && S_ISREG(pre.st_mode) ? static_cast<std::uint64_t>(pre.st_size) : 0;
  }
  std::uint64_t units = std::min<std::uint64_t>(kFirstStep, bound.at_most);
  if (*size > 0) units = std::min<std::uint64_t>(*size, std::max(bound.at_most, bound.grown_at_most));
  // A turn that comes at once is read here: only a wait, or a file that outgrew its turn,
  // needs the read kept for later.
  const int share = CopyBudget::share_of(units);
  if (auto g = budget->share(share).acquire_now({std::string(caller), size_class(units)}, units)) {
    SharedBytes s;
    s.grant_ = std::move(*g);
    CopyRead::Pass r = CopyRead::pass(p, bound, std::move(s), share, true);
    if (r.done) return {std::move(*r.done), nullptr};
    units = r.want;
  }
  auto r = std::make_shared<CopyRead>();
  r->budget = budget;
  r->life = budget->runtime().life();
  r->caller = caller;
  r->path = std::move(p);
  r->bound = bound;
  r->units = units;
  return {std::nullopt, std::move(r)};
}

void SharedBytes::read_later(std::shared_ptr<CopyRead> read, Then then) {
  read->then = std::move(then);
  read->ask(read->units);
}

void SharedBytes::read_file(const std::shared_ptr<CopyBudget>& budget, std::string caller, std::string path, Bound bound,
                            Then then) {
  ReadNow now = read_file_now(budget, caller, path, bound);
  if (now.done) return then(std::move(*now.done));
  read_later(std::move(now.later), std::move(then));
}

}  // namespace wux::text_extract::pool
