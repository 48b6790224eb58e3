#include "src/lib/dispatch.h"

#include <exception>

#include "platform/admission.h"
#include "src/lib/serial_lane.h"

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

}  // namespace

bool dispatch(const CommandTable& table, platform::CoreApp& app, platform::Invocation& inv) {
  const CommandEntry* e = table.find(inv.cmd);
  if (!e) return false;
  if (e->kind == CommandKind::Sync) {
    Call call{app, inv.window};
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
  // Async: nothing is decoded on the main thread; the task owns the call.
  auto task = std::make_shared<platform::Invocation>(std::move(inv));
  platform::CoreApp* a = &app;
  std::shared_ptr<SerialLane> lane;
  std::uint64_t ticket = 0;
  if (!e->lane.empty()) {
    // Taken here, on the main thread, so the lane's order is the order the calls arrived.
    lane = app.shared_state<SerialLanes>()->lane(e->lane);
    ticket = lane->ticket();
  }
  auto job = [e, a, task, lane, ticket] {
    Call call{*a, task->window};
    call.caller = platform::caller_key(task->window, task->page);
    bool had_turn = false;
    if (lane) {
      call.in_turn = [&](const std::function<void()>& step) {
        if (had_turn) return step();
        lane->wait_turn(ticket);
        had_turn = true;
        struct Done {
          SerialLane& l;
          std::uint64_t t;
          ~Done() { l.done(t); }
        } done{*lane, ticket};
        step();
      };
    }
    bool later = false;
    call.answer_later = [&later, reply = task->reply] {
      later = true;
      return [reply](Reply r) { answer(reply, std::move(r)); };
    };
    call.answer_json_later = [&later, reply = task->reply] {
      later = true;
      return [reply](Result<std::string> r) {
        if (r)
          reply->resolve_text(std::move(*r));
        else
          reply->reject(r.error());
      };
    };
    try {
      auto r = e->run(call, task->args);
      if (!later) answer(task->reply, call, std::move(r));
    } catch (const std::exception& ex) {
      task->reply->reject(ex.what());
    } catch (...) {
      task->reply->reject("background task failed");
    }
    if (lane && !had_turn) lane->done(ticket);
  };
  if (e->pace == Pace::Quick)
    app.runtime().spawn_quick(std::move(job));
  else
    app.runtime().spawn_blocking(std::move(job));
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
