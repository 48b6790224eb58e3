#include "src/lib/dispatch.h"

#include <atomic>
#include <exception>
#include <memory>

#include "platform/admission.h"
#include "src/lib/lanes.h"

namespace wux {
namespace {

void answer(const platform::ReplyRef& reply, Reply r) {
  if (r)
    reply->resolve(*r);
  else
    reply->reject(r.error());
}

// The body's answer, as JSON text it made ready or as its value.
void answer(const platform::ReplyRef& reply, Call& call, Reply r) {
  if (r && call.ready_json)
    reply->resolve_text(std::move(*call.ready_json));
  else
    answer(reply, std::move(r));
}

// An async call on its way: what it holds until its body has run (its arguments' bytes,
// its thread's slot, its lane's turn) goes with it.
struct Job {
  const CommandEntry* e;
  platform::CoreApp* app;
  platform::Invocation task;
  std::string caller;
  platform::Admission::Grant bytes, thread;
  platform::Strand::Turn turn;
};
using JobRef = std::shared_ptr<Job>;

// The bytes of a call that answers later, given back once it has answered.
struct KeptBytes {
  explicit KeptBytes(platform::Admission::Grant g) : grant(std::move(g)) {}
  void release() {
    if (!gone.test_and_set()) grant.release();
  }
  platform::Admission::Grant grant;
  std::atomic_flag gone;
};

void run(Job& j) {
  Call call{*j.app, j.task.window, j.task.page};
  call.caller = std::move(j.caller);
  // The hand-overs capture only this, so a body that answers at once allocates nothing for
  // them. A call that answers later is not done until it answers: its arguments' bytes (which
  // its body may still hold) stay counted until then; its thread goes back when the body returns.
  struct Later {
    bool taken = false;
    const platform::ReplyRef& reply;
    platform::Admission::Grant& bytes;
    std::shared_ptr<KeptBytes> keep() { return std::make_shared<KeptBytes>(std::move(bytes)); }
  } later{false, j.task.reply, j.bytes};
  call.answer_later = [&later] {
    later.taken = true;
    return [reply = later.reply, bytes = later.keep()](Reply r) {
      answer(reply, std::move(r));
      bytes->release();
    };
  };
  call.answer_json_later = [&later] {
    later.taken = true;
    return [reply = later.reply, bytes = later.keep()](Result<std::string> r) {
      if (r)
        reply->resolve_text(std::move(*r));
      else
        reply->reject(r.error());
      bytes->release();
    };
  };
  try {
    auto r = j.e->run(call, j.task.args);
    if (!later.taken) answer(j.task.reply, call, std::move(r));
  } catch (const std::exception& ex) {
    j.task.reply->reject(ex.what());
  } catch (...) {
    j.task.reply->reject("background task failed");
  }
}

// Runs the job on its pool once it has its thread's slot. What it holds is let go when the
// body has run: the next of its lane and the next waiting for its slot go on from there.
void start(JobRef j, Lanes& lanes) {
  auto& rt = j->app->runtime();
  const bool quick = j->e->pace == Pace::Quick;
  auto go = [&rt, quick](JobRef job) {
    auto body = [job = std::move(job)]() mutable {
      run(*job);
      job.reset();
    };
    if (quick)
      rt.spawn_quick(std::move(body));
    else
      rt.spawn_blocking(std::move(body));
  };
  platform::Admission* slots = nullptr;
  platform::Admission::Key key{j->caller};
  if (quick && !j->e->db.empty()) {
    // A call waiting for a database's lock sleeps in its thread: each database has its share.
    slots = &lanes.database_threads();
    key.group = j->e->db;
  } else if (!quick && j->e->lane.empty()) {
    // A lane's calls take one thread at a time already.
    slots = &lanes.long_threads();
  }
  if (!slots) return go(std::move(j));
  // A slot free at once: the call goes to its pool from here, with no hop through a worker.
  if (auto g = slots->acquire_now(key, 1)) {
    j->thread = std::move(*g);
    return go(std::move(j));
  }
  slots->acquire(key, 1, [j = std::move(j), go](Result<platform::Admission::Grant> g) mutable {
    if (!g) {
      j->task.reply->reject(g.error());
      return;
    }
    j->thread = std::move(*g);
    go(std::move(j));
  });
}

}  // namespace

bool dispatch(const CommandTable& table, platform::CoreApp& app, platform::Invocation& inv) {
  const CommandEntry* e = table.find(inv.cmd);
  if (!e) return false;
  if (e->kind == CommandKind::Sync) {
    Call call{app, inv.window, inv.page};
    call.caller = platform::caller_key(inv.window, inv.page);
    try {
      answer(inv.reply, call, e->run(call, inv.args));
    } catch (const std::exception& ex) {
      inv.reply->reject(ex.what());
    } catch (...) {
      inv.reply->reject("command failed");
    }
    return true;
  }
  // Async: nothing is decoded on the main thread; the job owns the call.
  Lanes& lanes = Lanes::of(app, app.runtime());
  auto j = std::make_shared<Job>();
  j->e = e;
  j->app = &app;
  j->caller = platform::caller_key(inv.window, inv.page);
  auto bytes = lanes.arguments().try_acquire(j->caller, argument_bytes(inv.args));
  if (!bytes) {
    inv.reply->reject(Lanes::arguments_refused());
    return true;
  }
  j->bytes = std::move(*bytes);
  j->task = std::move(inv);
  if (e->lane.empty()) {
    start(std::move(j), lanes);
    return true;
  }
  // Posted here, on the main thread, so the lane's order is the order the calls arrived. The
  // call waits for its turn holding no thread, and runs whole in it.
  lanes.lane(e->lane)->post([j = std::move(j), &lanes](platform::Strand::Turn turn) mutable {
    j->turn = std::move(turn);
    start(std::move(j), lanes);
  });
  return true;
}

void install_channel_resolver() {
  args::set_channel_resolver([](platform::App& app, const json& v) -> ChannelRef {
    auto* core = dynamic_cast<platform::CoreApp*>(&app);
    if (!core) return nullptr;
    auto id = platform::parse_channel_id(v);
    return id ? core->channel(*id) : nullptr;
  });
}

}  // namespace wux
