#pragma once
// The one way a shared resource (slots, threads, bytes of memory, descriptors) is shared out
// between its callers. A caller is whoever competes for it: a page (its connection headless,
// its window on the desktop), or a host for network slots.
//
// - Callers take turns: waiting asks sit in one queue per caller, and each grant goes to the
//   next caller in the ring whose first ask fits, so a caller with a thousand asks gets one
//   grant a turn, like one with a single ask. An ask may also name a group (a host) that has
//   a cap of its own across callers; a caller's asks of a full group let its others go by.
// - A wait holds no thread: an ask that cannot be granted is a continuation, run on a
//   worker once granted or refused.
// - No caller holds more than `per_caller` while others wait, so a caller that holds nothing
//   always finds room; an ask larger than its caller's share or the whole is granted when
//   the caller (or everyone) holds nothing.
// - Every wait ends: at its limit it is refused with a text that says what it waited for.
// - A grant held long (or one its holder says is stalled) may be let off: it stops counting,
//   and at most `max_let_off` are off at once, so the bound over all stays bounded.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/runtime.h"

namespace wux::platform {

// The caller a page call shares as: its page connection (headless), else its window's page.
inline std::string caller_key(std::string_view window, std::uintptr_t page) {
  return page ? "page:" + std::to_string(page) : "window:" + std::string(window);
}

class Admission {
 public:
  struct Options {
    // What is shared, for the refusal texts: "copy memory", "shell command slots".
    std::string what;
    std::uint64_t capacity = 1;
    // Units one caller may hold while others wait; 0: the capacity.
    std::uint64_t per_caller = 0;
    // Units one group may hold across callers; 0: no cap by group.
    std::uint64_t per_group = 0;
    // How long an ask may wait by default (the runtime's clock). Never zero: every wait ends.
    Millis wait_limit{60'000};
    // A grant held this long stops counting (the runtime's clock); zero: only let_off() does.
    Millis let_off_after{0};
    // Grants let off at once, at most; past that a held grant keeps counting.
    unsigned max_let_off = 0;
    // A grant let off stops counting against its caller only: it still counts in the capacity
    // and in its group (a stalled transfer still holds its connection and its host's share).
    bool let_off_caller_only = false;
    // An ask first in its caller's queue that was passed over this many times by grants to
    // others holds the turn: nothing more is granted to others until it fits. Zero: never,
    // so an ask that fits is never held behind one that does not.
    unsigned patience = 0;
  };

  struct Key {
    Key(std::string c, std::string g = {}) : caller(std::move(c)), group(std::move(g)) {}
    Key(const char* c) : caller(c) {}
    std::string caller;
    std::string group;  // empty: the caller's own
  };

  class Grant;
  // The continuation of an ask: the grant, or the refusal text.
  using Then = std::function<void(Result<Grant>)>;

  Admission(Runtime& rt, Options o);
  ~Admission();  // waiting asks are refused; grants still held stay valid
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Asks for `units` for `key`. `then` runs once, on a worker: with the grant, or refused at
  // `limit` (the default when zero) or when the caller is dropped or the admission ends.
  // Returns the ask's id, for cancel().
  using AskId = std::uint64_t;
  AskId acquire(const Key& key, std::uint64_t units, Then then, Millis limit = Millis(0));
  // A grant now, or nothing: for what cannot wait (what has arrived already is counted).
  std::optional<Grant> try_acquire(const Key& key, std::uint64_t units);
  // The grant acquire() would give at once (no ask waits and the units fit), here and now;
  // nothing when the ask would wait its turn. An ask that fits goes on where it is, with no
  // continuation and no hand-over to another thread.
  std::optional<Grant> acquire_now(const Key& key, std::uint64_t units);
  // An ask still waiting is refused with `why`; false when it was granted or ended already.
  bool cancel(AskId id, const std::string& why);
  // Refuses every waiting ask of the caller (its page went).
  void drop_caller(const std::string& caller, const std::string& why);

  struct Usage {
    std::uint64_t held = 0;   // counted units in all
    std::uint64_t waiting = 0;  // asks
    unsigned let_off = 0;
  };
  Usage usage() const;
  std::uint64_t held_by(const std::string& caller) const;
  std::uint64_t waiting_of(const std::string& caller) const;

  struct State;

  // Held units; given back when it goes (or release()). Move-only.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&&) noexcept = default;
    Grant& operator=(Grant&& o) noexcept;
    ~Grant() { release(); }
    explicit operator bool() const { return static_cast<bool>(st_); }
    std::uint64_t units() const;
    // More units for the same holder now, within the caps (or when it is the only holder):
    // false when they do not fit; nothing waits.
    bool try_grow(std::uint64_t more);
    // Gives part back at once.
    void shrink(std::uint64_t less);
    // This grant stops counting (its holder is stalled), when fewer than max_let_off are.
    bool let_off();
    bool is_let_off() const;
    void release();

   private:
    friend class Admission;
    friend struct State;
    std::shared_ptr<State> st_;
    std::uint64_t id_ = 0;
  };

 private:
  std::shared_ptr<State> st_;
};

// Steps that run one at a time, in the order they were posted, holding no thread while they
// wait: each step gets its turn as a token, and the next step starts when the token goes (a
// step may hand it to work that ends later). Steps start through `run` (a worker by default).
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  using Run = std::function<void(std::function<void()>)>;
  static std::shared_ptr<Strand> make(Runtime& rt, Run run = {});

  class Turn {
   public:
    Turn() = default;
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&& o) noexcept;
    ~Turn() { end(); }
    explicit operator bool() const { return static_cast<bool>(s_); }
    void end();

   private:
    friend class Strand;
    std::shared_ptr<Strand> s_;
  };
  using Step = std::function<void(Turn)>;
  void post(Step step);
  // Steps waiting for their turn (the one running not counted).
  std::size_t waiting() const;

 private:
  explicit Strand(Run run) : run_(std::move(run)) {}
  void start(Step step);
  void next();
  Run run_;
  mutable std::mutex m_;
  std::deque<Step> q_;
  bool busy_ = false;
};

}  // namespace wux::platform
