/*
 * Shares a limited number of units between competing callers, and runs queued steps one at a time.
 * An ask that fits while nobody waits is counted at once; otherwise it joins its caller's queue,
 * and the pump grants what fits in ring order whenever units or turns may have come free. One
 * mutex guards this state, which grants keep alive past the admission itself. Continuations and
 * timer cancels are collected under the mutex and delivered after it is unlocked, since a
 * continuation may call straight back in. A strand hands a turn token from step to step.
 */
#include "platform/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>
#include <tuple>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wux::platform {

struct Admission::State : std::enable_shared_from_this<State> {
  State(Runtime& r, Options o) : rt(&r), life(r.life()), opt(std::move(o)) {
    // Options are pulled into range before anything reads them: a capacity of 0 becomes 1, and a
    // per_caller of 50 with a capacity of 10 becomes 10.
    if (opt.capacity == 0) opt.capacity = 1;
    if (opt.per_caller == 0 || opt.per_caller > opt.capacity) opt.per_caller = opt.capacity;
    if (opt.wait_limit.count() <= 0) opt.wait_limit = Millis(60'000);
  }

  struct Ask {
    Key key;
    std::uint64_t units = 0;
    Then then;
    Runtime::TimerId timer = 0;
    std::uint64_t passed = 0;
  };
  // One caller's waiting asks, by group, and the ring of its groups.
  struct Caller {
    // A queue may still hold ids of asks that were refused: take() removes the ask from asks
    // alone, and head() drops the stale id when it reaches the front.
    std::unordered_map<std::string, std::deque<AskId>> queues;
    std::deque<std::string> groups;
    std::uint64_t waiting = 0;
  };
  // A let-off grant keeps its full units here; the flag decides which counts release() and
  // shrink() still have to give back.
  struct Held {
    std::string caller, group;
    std::uint64_t units = 0;
    bool let_off = false;
    std::int64_t due = 0;  // when it stops counting (the runtime's clock); 0: never, or it came
  };
  // A continuation to run outside the lock.
  struct Delivery {
    Then then;
    Result<Grant> r;
  };

  Runtime* rt;
  std::weak_ptr<Runtime::Life> life;
  Options opt;
  mutable std::mutex m;
  bool closed = false;
  // Asks and grants draw their ids from this one counter, which starts at 1, so 0 can mean "no
  // ask" in holding and in head().
  std::uint64_t next_id = 1;
  std::unordered_map<AskId, Ask> asks;
  std::unordered_map<std::string, Caller> callers;
  // Callers with asks waiting, the one served longest ago first (then in order of arrival):
  // a caller just served, also at once on arrival, goes behind the others.
  using Place = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  std::set<Place> ring;
  // The numbers here are a copy of the caller's key in ring. Both change together, because
  // leave_ring() can erase a ring entry only with the exact numbers it was entered under.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> place;  // caller: served, entered
  std::unordered_map<std::string, std::uint64_t> last_served;
  std::uint64_t serve_seq = 0, enter_seq = 0;
  std::unordered_map<std::uint64_t, Held> held;
  std::unordered_map<std::string, std::uint64_t> by_caller, by_group;
  std::uint64_t total = 0;
  unsigned let_off_count = 0;
  // One timer lets off the grants held too long: set for the first of them to come due, not
  // one a grant, so a grant that goes before its time sets and cancels nothing.
  bool sweeping = false;
  AskId holding = 0;  // an ask whose patience ran out: nothing else is granted before it

  std::uint64_t count_of(const std::unordered_map<std::string, std::uint64_t>& m, const std::string& k) const {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }

  bool fits(const Key& k, std::uint64_t units) const {
    // A count of zero admits any size, so an ask larger than the cap can still be served. With a
    // cap of 10, an ask for 15 passes at 0 held and fails at 1; an ask for 4 passes at 6 and fails
    // at 7.
    const auto within = [&](std::uint64_t now, std::uint64_t cap) { return now == 0 || now + units <= cap; };
    if (!within(total, opt.capacity)) return false;
    if (!within(count_of(by_caller, k.caller), opt.per_caller)) return false;
    if (opt.per_group && !k.group.empty() && !within(count_of(by_group, k.group), opt.per_group)) return false;
    return true;
  }

  // Counts a grant (lock held); its id.
  std::uint64_t hold(const Key& k, std::uint64_t units) {
    const std::uint64_t id = next_id++;
    Held h{k.caller, k.group, units, false, 0};
    total += units;
    by_caller[k.caller] += units;
    if (!k.group.empty()) by_group[k.group] += units;
    if (opt.let_off_after.count() > 0) {
      h.due = rt->clock().mono_ms() + opt.let_off_after.count();
      if (!sweeping) sweep_after(opt.let_off_after);
    }
    held.emplace(id, std::move(h));
    last_served[k.caller] = ++serve_seq;
    return id;
  }

  void uncount(const Held& h) {
    uncount_caller(h.caller, h.units);
    uncount_rest(h.group, h.units);
  }
  // A caller or group that holds nothing keeps its entry at zero (a caller served at zero,
  // as one never served), so the next grant of a caller that asks one at a time finds its
  // entries and allocates none; past a few such entries, they go.
  static constexpr std::size_t kKeptIdle = 64;
  static void forget_idle(std::unordered_map<std::string, std::uint64_t>& m) {
    if (m.size() <= kKeptIdle) return;
    std::erase_if(m, [](const auto& e) { return e.second == 0; });
  }
  void uncount_caller(const std::string& caller, std::uint64_t units) {
    // The subtraction sits in the condition, after the lookup. At zero the serve number is reset
    // unless the caller still has an entry in callers; resetting it makes the entry one that
    // forget_idle() may drop.
    if (auto it = by_caller.find(caller); it != by_caller.end() && (it->second -= units) == 0) {
      if (!callers.contains(caller))
        if (auto ls = last_served.find(caller); ls != last_served.end()) ls->second = 0;
      forget_idle(by_caller);
      forget_idle(last_served);
    }
  }
  // The capacity and the group.
  void uncount_rest(const std::string& group, std::uint64_t units) {
    total -= units;
    if (!group.empty())
      if (auto it = by_group.find(group); it != by_group.end() && (it->second -= units) == 0) forget_idle(by_group);
  }
  // What a let-off grant still counts in.
  void uncount_let_off(const Held& h, std::uint64_t units) {
    // With let_off_caller_only the let-off took the units off the caller's count alone, so the
    // capacity and the group are settled here. Otherwise everything was uncounted at the let-off,
    // and doing it again would subtract twice.
    if (opt.let_off_caller_only) uncount_rest(h.group, units);
  }

  Grant make_grant(std::uint64_t id) {
    Grant g;
    g.st_ = shared_from_this();
    g.id_ = id;
    return g;
  }

  // Takes an ask out of the waiting (lock held); its timer goes to `cancel`.
  Ask take(AskId id, std::vector<Runtime::TimerId>& cancel) {
    // The id must be a live ask, as the iterator is used unchecked. The caller's entry must exist
    // too, so an entry in callers may be erased only after its asks were taken.
    auto it = asks.find(id);
    Ask a = std::move(it->second);
    asks.erase(it);
    if (a.timer) cancel.push_back(a.timer);
    auto& c = callers[a.key.caller];
    --c.waiting;
    if (holding == id) holding = 0;
    return a;
  }

  void enter_ring(const std::string& name) {
    if (place.contains(name)) return;
    auto ls = last_served.find(name);
    // The key sorts by serve number first and arrival second. If A was last served as number 5 and
    // B never was, B (0) goes before A even when A entered the ring earlier.
    const std::pair<std::uint64_t, std::uint64_t> at{ls == last_served.end() ? 0 : ls->second, ++enter_seq};
    place.emplace(name, at);
    ring.emplace(at.first, at.second, name);
  }
  void leave_ring(const std::string& name) {
    auto it = place.find(name);
    if (it == place.end()) return;
    ring.erase({it->second.first, it->second.second, name});
    place.erase(it);
  }

  // The first live ask of a caller's group queue (lock held).
  AskId head(std::deque<AskId>& q) {
    while (!q.empty() && !asks.contains(q.front())) q.pop_front();
    return q.empty() ? 0 : q.front();
  }

  // Serves what fits, callers in turn (lock held).
  void pump(std::vector<Delivery>& out, std::vector<Runtime::TimerId>& cancel) {
    if (closed) return;
    if (holding) {
      auto it = asks.find(holding);
      if (it == asks.end()) {
        holding = 0;
      } else {
        // While the held ask does not fit, the pump grants nothing at all, so units given back add
        // up until it does.
        if (!fits(it->second.key, it->second.units)) return;
        Ask a = take(holding, cancel);
        const auto id = hold(a.key, a.units);
        out.push_back({std::move(a.then), make_grant(id)});
      }
    }
    for (;;) {
      std::uint64_t granted = 0;
      std::vector<AskId> passed_over;
      std::vector<std::string> order;
      order.reserve(ring.size());
      // The names are copied because serving a caller moves it within ring, which must not disturb
      // the walk. A round gives a caller at most one grant: with two units free and asks of one
      // unit each, a caller with a thousand asks and a caller with one ask get one each.
      for (auto& p : ring) order.push_back(std::get<2>(p));
      for (auto& name : order) {
        auto cit = callers.find(name);
        if (cit == callers.end()) {
          leave_ring(name);
          continue;
        }
        Caller& c = cit->second;
        AskId first = 0;
        bool served = false;
        // Each group is looked at no more than once a turn. A group with a live ask goes to the
        // back, so after a grant the caller's next turn starts with another group; groups without
        // a live ask are dropped from the list.
        for (std::size_t g = c.groups.size(); g > 0 && !served; --g) {
          std::string group = std::move(c.groups.front());
          c.groups.pop_front();
          auto qit = c.queues.find(group);
          const AskId id = qit == c.queues.end() ? 0 : head(qit->second);
          if (!id) {
            if (qit != c.queues.end()) c.queues.erase(qit);
            continue;
          }
          // This is the ask that patience counts for. A turn that serves nothing goes through all
          // the groups and leaves them in the same order, so the same ask comes first again in the
          // next round.
          if (!first) first = id;
          const Ask& a = asks.at(id);
          if (fits(a.key, a.units)) {
            qit->second.pop_front();
            Ask taken = take(id, cancel);
            const auto hid = hold(taken.key, taken.units);
            out.push_back({std::move(taken.then), make_grant(hid)});
            served = true;
            ++granted;
          }
          c.groups.push_back(std::move(group));
        }
        // A caller without waiting asks leaves both the ring and callers here; its counts and
        // serve number live in other maps and stay.
        if (c.waiting == 0) {
          leave_ring(name);
          callers.erase(cit);
          continue;
        }
        if (served) {
          leave_ring(name);
          enter_ring(name);
        } else if (first) {
          passed_over.push_back(first);
        }
      }
      if (granted == 0) break;
      if (opt.patience && !holding) {
        for (AskId id : passed_over) {
          auto it = asks.find(id);
          if (it == asks.end()) continue;
          // An ask is charged with all the grants of the round, not with one per round. With a
          // patience of 3, a round of two grants brings it to 2 and a further one to 3, and it
          // then holds the turn.
          it->second.passed += granted;
          if (it->second.passed >= opt.patience) {
            holding = id;
            break;
          }
        }
      }
      if (holding) break;
    }
  }

  void deliver(std::vector<Delivery>& out, std::vector<Runtime::TimerId>& cancel) {
    for (auto t : cancel) Runtime::cancel(life, t);
    cancel.clear();
    for (auto& d : out) {
      // A std::function must be copyable and a Grant can only be moved, so the delivery travels in
      // a shared box.
      auto box = std::make_shared<Delivery>(std::move(d));
      auto run = [box] { box->then(std::move(box->r)); };
      bool spawned = false;
      if (auto l = life.lock()) {
        std::lock_guard g(l->m);
        if (l->rt) {
          l->rt->spawn(std::move(run));
          spawned = true;
        }
      }
      // Once the runtime is gone the continuation runs here, on the calling thread. The mutex m
      // must not be held at this point, or a continuation that asks or releases would lock it a
      // second time.
      if (!spawned) run();
    }
    out.clear();
  }

  // Refuses one waiting ask (lock held).
  void refuse(AskId id, std::string why, std::vector<Delivery>& out, std::vector<Runtime::TimerId>& cancel) {
    Ask a = take(id, cancel);
    out.push_back({std::move(a.then), Err(std::move(why))});
  }

  void timed_out(AskId id, Millis limit) {
    std::vector<Delivery> out;
    std::vector<Runtime::TimerId> cancel;
    {
      std::lock_guard l(m);
      auto it = asks.find(id);
      // The ask may have been granted or refused between the timer firing and this lock; whoever
      // took it has delivered its answer.
      if (it == asks.end()) return;
      it->second.timer = 0;  // this is it firing
      refuse(id, fmt::format("{}: its turn did not come within {} milliseconds", opt.what, limit.count()), out,
             cancel);
      // The refused ask may have been holding the turn. With a capacity of 10 and 6 held, a held
      // ask for 8 blocks one for 4; once the 8 is refused, the 4 fits.
      pump(out, cancel);
    }
    deliver(out, cancel);
  }

  // Sets the let-off timer (lock held).
  void sweep_after(Millis delay) {
    sweeping = true;
    // The timer holds a weak pointer, so a pending sweep does not keep the state alive after the
    // admission and its grants are gone.
    std::weak_ptr<State> w = weak_from_this();
    rt->after(delay, [w] {
      if (auto s = w.lock()) s->sweep();
    });
  }

  // Lets off the grants that came due, the earliest first, and sets the timer for the next.
  void sweep() {
    std::vector<Delivery> out;
    std::vector<Runtime::TimerId> cancel;
    {
      std::lock_guard l(m);
      sweeping = false;
      if (closed) return;
      const std::int64_t now = rt->clock().mono_ms();
      std::vector<std::pair<std::int64_t, std::uint64_t>> due;
      for (auto& [id, h] : held)
        if (h.due && h.due <= now) due.emplace_back(h.due, id);
      std::sort(due.begin(), due.end());
      bool freed = false;
      for (auto [at, id] : due) {
        Held& h = held.at(id);
        // The due time is cleared even when max_let_off stops the let-off, so this timer does not
        // come back to the grant: it keeps counting until it is released or let off by its holder.
        h.due = 0;
        if (h.let_off || let_off_count >= opt.max_let_off) continue;
        h.let_off = true;
        ++let_off_count;
        if (opt.let_off_caller_only)
          uncount_caller(h.caller, h.units);
        else
          uncount(h);
        freed = true;
      }
      if (freed) pump(out, cancel);
      // The grants granted by the pump set the timer already, if it was needed.
      if (!sweeping) {
        std::int64_t next = 0;
        for (auto& [id, h] : held)
          if (h.due) next = next ? std::min(next, h.due) : h.due;
        // With let_off_after at 1000 ms and grants made at 0 and 400, the sweep at 1000 lets off
        // the first and sets the timer 400 ms ahead for the second.
        if (next) sweep_after(Millis(std::max<std::int64_t>(0, next - now)));
      }
    }
    deliver(out, cancel);
  }

  bool let_off(std::uint64_t id) {
    std::vector<Delivery> out;
    std::vector<Runtime::TimerId> cancel;
    {
      std::lock_guard l(m);
      auto it = held.find(id);
      // Letting off twice is harmless: a grant already let off answers true and is not uncounted
      // again, while an id no longer held answers false.
      if (it == held.end() || it->second.let_off) return it != held.end();
      if (let_off_count >= opt.max_let_off) return false;
      it->second.let_off = true;
      ++let_off_count;
      if (opt.let_off_caller_only)
        uncount_caller(it->second.caller, it->second.units);
      else
        uncount(it->second);
      pump(out, cancel);
    }
    deliver(out, cancel);
    return true;
  }

  void release(std::uint64_t id) {
    std::vector<Delivery> out;
    std::vector<Runtime::TimerId> cancel;
    {
      std::lock_guard l(m);
      auto it = held.find(id);
      if (it == held.end()) return;
      if (it->second.let_off) {
        // The let-off place comes free for another grant, and just the units that were still
        // counted are given back.
        --let_off_count;
        uncount_let_off(it->second, it->second.units);
      } else {
        uncount(it->second);
      }
      held.erase(it);
      pump(out, cancel);
    }
    deliver(out, cancel);
  }
};

Admission::Admission(Runtime& rt, Options o) : st_(std::make_shared<State>(rt, std::move(o))) {}

Admission::~Admission() {
  std::vector<State::Delivery> out;
  std::vector<Runtime::TimerId> cancel;
  {
    std::lock_guard l(st_->m);
    st_->closed = true;
    std::vector<AskId> ids;
    for (auto& [id, a] : st_->asks) ids.push_back(id);
    // The ids were copied first because refuse() erases from asks. The callers are cleared after
    // this loop, as take() still lowers their waiting counts.
    for (auto id : ids) st_->refuse(id, fmt::format("{}: the application is ending", st_->opt.what), out, cancel);
    st_->ring.clear();
    st_->place.clear();
    st_->callers.clear();
  }
  st_->deliver(out, cancel);
}

Admission::AskId Admission::acquire(const Key& key, std::uint64_t units, Then then, Millis limit) {
  auto& s = *st_;
  if (limit.count() <= 0) limit = s.opt.wait_limit;
  std::vector<State::Delivery> out;
  std::vector<Runtime::TimerId> cancel;
  AskId id;
  {
    std::lock_guard l(s.m);
    // The id is returned in every case, even when the answer is already on its way. The
    // continuation may run before acquire() returns, and cancel() with that id then gives false.
    id = s.next_id++;
    if (s.closed) {
      out.push_back({std::move(then), Err(fmt::format("{}: the application is ending", s.opt.what))});
    } else if (s.asks.empty() && s.fits(key, units)) {
      // Nobody waits: no turn to keep.
      const auto hid = s.hold(key, units);
      out.push_back({std::move(then), s.make_grant(hid)});
    } else {
      State::Ask a{key, units, std::move(then), 0, 0};
      std::weak_ptr<State> w = s.weak_from_this();
      // The timer is set before the ask is stored, yet it cannot miss it: timed_out() needs the
      // mutex, which is held until the ask is in place.
      a.timer = s.rt->after(limit, [w, id, limit] {
        if (auto st = w.lock()) st->timed_out(id, limit);
      });
      s.asks.emplace(id, std::move(a));
      auto [cit, fresh] = s.callers.try_emplace(key.caller);
      auto& c = cit->second;
      auto [qit, new_group] = c.queues.try_emplace(key.group);
      if (new_group || qit->second.empty()) {
        bool listed = false;
        // An emptied queue can still have its group in the list until the pump comes by. Listing
        // it twice would give that group two looks in one turn.
        for (auto& g : c.groups) listed = listed || g == key.group;
        if (!listed) c.groups.push_back(key.group);
      }
      qit->second.push_back(id);
      ++c.waiting;
      if (c.waiting == 1) s.enter_ring(key.caller);
      // Other asks waiting does not mean this one must: if they are stopped by their own caller or
      // group cap, it may be granted right here.
      s.pump(out, cancel);
    }
  }
  s.deliver(out, cancel);
  return id;
}

std::optional<Admission::Grant> Admission::try_acquire(const Key& key, std::uint64_t units) {
  auto& s = *st_;
  std::lock_guard l(s.m);
  if (s.closed || !s.fits(key, units)) return std::nullopt;
  // Waiting asks of this caller go first; others' do not stop what cannot wait.
  if (auto it = s.callers.find(key.caller); it != s.callers.end() && it->second.waiting) return std::nullopt;
  // Moving the grant into the optional leaves a temporary with a null st_, so its destructor
  // returns before it would lock the mutex held here.
  return s.make_grant(s.hold(key, units));
}

std::optional<Admission::Grant> Admission::acquire_now(const Key& key, std::uint64_t units) {
  auto& s = *st_;
  std::lock_guard l(s.m);
  // Stricter than try_acquire(): an ask of any caller that waits is enough to refuse, so nobody is
  // overtaken.
  if (s.closed || !s.asks.empty() || !s.fits(key, units)) return std::nullopt;
  return s.make_grant(s.hold(key, units));
}

bool Admission::cancel(AskId id, const std::string& why) {
  std::vector<State::Delivery> out;
  std::vector<Runtime::TimerId> cancel;
  {
    std::lock_guard l(st_->m);
    if (!st_->asks.contains(id)) return false;
    st_->refuse(id, why, out, cancel);
    st_->pump(out, cancel);
  }
  st_->deliver(out, cancel);
  return true;
}

void Admission::drop_caller(const std::string& caller, const std::string& why) {
  std::vector<State::Delivery> out;
  std::vector<Runtime::TimerId> cancel;
  {
    std::lock_guard l(st_->m);
    auto cit = st_->callers.find(caller);
    if (cit != st_->callers.end()) {
      std::vector<AskId> ids;
      for (auto& [g, q] : cit->second.queues)
        for (auto id : q)
          if (st_->asks.contains(id)) ids.push_back(id);
      for (auto id : ids) st_->refuse(id, why, out, cancel);
      st_->leave_ring(caller);
      st_->callers.erase(caller);
      // The serve number is kept while the caller still has counted units, so dropping its waiting
      // asks does not move it ahead of the others.
      if (st_->count_of(st_->by_caller, caller) == 0) st_->last_served.erase(caller);
    }
    st_->pump(out, cancel);
  }
  st_->deliver(out, cancel);
}

Admission::Usage Admission::usage() const {
  std::lock_guard l(st_->m);
  return {st_->total, st_->asks.size(), st_->let_off_count};
}

// Counted units only: a grant that was let off no longer shows here, though units() on the grant
// still reports it.
std::uint64_t Admission::held_by(const std::string& caller) const {
  std::lock_guard l(st_->m);
  return st_->count_of(st_->by_caller, caller);
}

std::uint64_t Admission::waiting_of(const std::string& caller) const {
  std::lock_guard l(st_->m);
  auto it = st_->callers.find(caller);
  return it == st_->callers.end() ? 0 : it->second.waiting;
}

Admission::Grant& Admission::Grant::operator=(Grant&& o) noexcept {
  if (this != &o) {
    // The old units go back first, which may already grant them to a waiting ask.
    release();
    st_ = std::move(o.st_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

std::uint64_t Admission::Grant::units() const {
  if (!st_) return 0;
  std::lock_guard l(st_->m);
  auto it = st_->held.find(id_);
  return it == st_->held.end() ? 0 : it->second.units;
}

bool Admission::Grant::try_grow(std::uint64_t more) {
  if (!st_) return false;
  auto& s = *st_;
  std::lock_guard l(s.m);
  auto it = s.held.find(id_);
  if (it == s.held.end()) return false;
  auto& h = it->second;
  if (h.let_off) {
    h.units += more;  // off the count: what it holds is bounded by the let-off holders
    if (s.opt.let_off_caller_only) {
      s.total += more;
      if (!h.group.empty()) s.by_group[h.group] += more;
    }
    return true;
  }
  const Key k{h.caller, h.group};
  // The only holder of everything may grow; others stay within the caps.
  const bool alone = s.total == h.units;
  // There is no exception for a zero count as in fits(), because the grant's own units are part of
  // these counts. Waiting asks are not looked at, so growth goes ahead of them.
  const auto within = [&](std::uint64_t now, std::uint64_t cap) { return now + more <= cap; };
  if (!alone) {
    if (!within(s.total, s.opt.capacity)) return false;
    // Past its share a caller may still grow its sole counted grant if the capacity allows. With a
    // per_caller of 4, a grant of 3 may grow by 3; with another grant of 1 beside it, the caller's
    // count is 4, not 3, and growth is refused.
    if (!within(s.count_of(s.by_caller, k.caller), s.opt.per_caller) && s.count_of(s.by_caller, k.caller) != h.units)
      return false;
    if (s.opt.per_group && !k.group.empty() && !within(s.count_of(s.by_group, k.group), s.opt.per_group) &&
        s.count_of(s.by_group, k.group) != h.units)
      return false;
  }
  h.units += more;
  s.total += more;
  s.by_caller[k.caller] += more;
  if (!k.group.empty()) s.by_group[k.group] += more;
  return true;
}

void Admission::Grant::shrink(std::uint64_t less) {
  if (!st_) return;
  auto& s = *st_;
  std::vector<State::Delivery> out;
  std::vector<Runtime::TimerId> cancel;
  {
    std::lock_guard l(s.m);
    auto it = s.held.find(id_);
    if (it == s.held.end()) return;
    auto& h = it->second;
    // Asking back more than is held gives back all of it: 5 off a grant of 3 takes 3. The grant
    // then stays held with zero units until it is released.
    less = std::min(less, h.units);
    if (!h.let_off) {
      State::Held part{h.caller, h.group, less, false, 0};
      s.uncount(part);
    } else {
      s.uncount_let_off(h, less);
    }
    h.units -= less;
    s.pump(out, cancel);
  }
  s.deliver(out, cancel);
}

bool Admission::Grant::let_off() { return st_ && st_->let_off(id_); }

bool Admission::Grant::is_let_off() const {
  if (!st_) return false;
  std::lock_guard l(st_->m);
  auto it = st_->held.find(id_);
  return it != st_->held.end() && it->second.let_off;
}

void Admission::Grant::release() {
  if (!st_) return;
  // Emptying st_ first makes a second release() or the destructor do nothing, and the local
  // pointer keeps the state alive through the call even when the admission is gone.
  auto s = std::move(st_);
  s->release(std::exchange(id_, 0));
}

std::shared_ptr<Strand> Strand::make(Runtime& rt, Run run) {
  if (!run) {
    std::weak_ptr<Runtime::Life> life = rt.life();
    // Without a runner, steps go to the runtime's workers; once the runtime has ended they run on
    // the calling thread, after the lock on life is dropped.
    run = [life](std::function<void()> f) {
      if (auto l = life.lock()) {
        std::lock_guard g(l->m);
        if (l->rt) return l->rt->spawn(std::move(f));
      }
      f();
    };
  }
  return std::shared_ptr<Strand>(new Strand(std::move(run)));
}

Strand::Turn& Strand::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    // Overwriting a turn ends it, so the next step of its strand may start before the new turn is
    // in place.
    end();
    s_ = std::move(o.s_);
  }
  return *this;
}

void Strand::Turn::end() {
  // The pointer is moved out before the call, so a turn passes on once however often end() is
  // called.
  if (auto s = std::move(s_)) s->next();
}

void Strand::post(Step step) {
  {
    std::lock_guard l(m_);
    if (busy_) {
      q_.push_back(std::move(step));
      return;
    }
    busy_ = true;
  }
  // Started outside the lock, because the runner may call the step directly and the step may post
  // again. If A, B and C are posted in a row while A keeps its turn, B and C queue, and B starts
  // when that turn ends.
  start(std::move(step));
}

void Strand::start(Step step) {
  auto box = std::make_shared<Step>(std::move(step));
  Turn t;
  t.s_ = shared_from_this();
  // The turn is owned by the function handed to the runner and keeps the strand alive. If the
  // runner drops that function without calling it, the turn's destructor still moves the strand
  // on.
  auto turn = std::make_shared<Turn>(std::move(t));
  run_([box, turn] { (*box)(std::move(*turn)); });
}

void Strand::next() {
  Step step;
  {
    std::lock_guard l(m_);
    if (q_.empty()) {
      // The flag is cleared under the same lock that saw the queue empty, so a step posted at that
      // moment is either queued in time or starts by itself.
      busy_ = false;
      return;
    }
    step = std::move(q_.front());
    q_.pop_front();
  }
  start(std::move(step));
}

std::size_t Strand::waiting() const {
  std::lock_guard l(m_);
  return q_.size();
}

}  // namespace wux::platform
