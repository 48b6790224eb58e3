#pragma once
// A document's bytes in a memory file that the app and its helpers map, so they are never
// copied between them (SharedBytes), and the copy memory such copies take turns in across
// all jobs (CopyBudget: two admissions of bytes). The pool lends a job these bytes; this
// relies on the wire (helper_wire.h) for the memory files and on the pool's Limits (pool.h)
// for the shares' sizes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/admission.h"

namespace wux::platform {
class App;
}

namespace wux::text_extract::pool {

class CopyBudget;
struct CopyRead;
struct Limits;
struct ReadNow;

// Bytes in a memory file, shareable with a helper without a copy.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(SharedBytes&& o) noexcept;
  SharedBytes& operator=(SharedBytes&& o) noexcept;
  ~SharedBytes();

  // How much of a file a read takes: at most `at_most` bytes, unless the file says it holds
  // more (it grew since its size was checked): then it is read whole, up to `grown_at_most`
  // (0: `at_most` bounds it too). A file of the system's that tells no size is held to
  // `at_most`.
  struct Bound {
    std::size_t at_most = 0;
    std::size_t grown_at_most = 0;
  };
  // Copies `bytes` into a new memory file.
  static Result<SharedBytes> copy_of(std::string_view bytes);
  // Reads the file whole, but at most `max_bytes`; the error is the system error text. For
  // tools that read one file at a time: it takes no copy memory from a budget.
  static Result<SharedBytes> read_file(std::string_view path, std::size_t max_bytes);
  static Result<SharedBytes> read_file(std::string_view path, Bound bound);
  // The same within `budget`, whose copy memory `caller` takes in turn with the other callers.
  // `then` runs once, on a thread of the blocking pool, with the copy or the error: the
  // system error text, or the budget's refusal when the turn did not come. No thread waits
  // for the turn, nor for more memory when the file grew: a read that cannot grow gives
  // back what it holds and reads again in a larger turn. A turn that comes at once is read
  // on the calling thread, before this returns.
  using Then = std::function<void(Result<SharedBytes>)>;
  static void read_file(const std::shared_ptr<CopyBudget>& budget, std::string caller, std::string path, Bound bound,
                        Then then);
  // The same in two steps, so that a read whose turn comes at once makes no continuation: the
  // copy or the error when the read could be made here, else the read that waits (for its
  // turn, or for a larger one when the file outgrew it), to go on with read_later().
  // `size`: what the caller found the file to hold a moment ago, else it is asked here.
  static ReadNow read_file_now(const std::shared_ptr<CopyBudget>& budget, std::string_view caller, std::string_view path,
                               Bound bound, std::optional<std::uint64_t> size = std::nullopt);
  static void read_later(std::shared_ptr<CopyRead> read, Then then);

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  int fd() const { return fd_; }
  // The read stopped at its bound: the file holds more than the copy.
  bool cut() const { return cut_; }

 private:
  friend struct CopyRead;
  int fd_ = -1;
  char* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
  bool cut_ = false;
  // The copy memory it holds, given back when it goes.
  platform::Admission::Grant grant_;
};

// What SharedBytes::read_file_now gave: the copy or the error, or the read that waits.
struct ReadNow {
  std::optional<Result<SharedBytes>> done;
  std::shared_ptr<CopyRead> later;
};

// The copy memory of documents of one application, in its two shares (Limits), on its
// runtime's clock; made on first use with the limits then in force.
class CopyBudget {
 public:
  CopyBudget(platform::Runtime& rt, const Limits& l);
  platform::Runtime& runtime() { return rt_; }
  // The shares (0 small, 1 large), and the one a copy of `bytes` takes its turn in.
  platform::Admission& share(int i) { return i ? large_ : small_; }
  static int share_of(std::uint64_t bytes);

 private:
  platform::Runtime& rt_;
  platform::Admission small_, large_;
};
std::shared_ptr<CopyBudget> copy_budget(platform::App& app);

}  // namespace wux::text_extract::pool
