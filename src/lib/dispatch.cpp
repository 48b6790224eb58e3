#include "src/lib/dispatch.h"

#include <exception>

#include "src/lib/serial_lane.h"

namespace wux {
namespace {

void answer(const platform::ReplyRef& reply, Reply r) {
  if (r)
    reply->resolve(*r);
  else
    reply->reject(r.error());
}

}  // namespace

bool dispatch(const CommandTable& table, platform::CoreApp& app, platform::Invocation& inv) {
  const CommandEntry* e = table.find(inv.cmd);
  if (!e) return false;
  if (e->kind == CommandKind::Sync) {
    Call call{app, inv.window};
    try {
      answer(inv.reply, e->run(call, inv.args));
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
  auto job = [e, a, task] {
    Call call{*a, task->window};
    try {
      answer(task->reply, e->run(call, task->args));
    } catch (const std::exception& ex) {
      task->reply->reject(ex.what());
    } catch (...) {
      task->reply->reject("background task failed");
    }
  };
  if (e->lane.empty()) {
    app.runtime().spawn_blocking(std::move(job));
    return true;
  }
  // Taken here, on the main thread, so the lane's order is the order the calls arrived.
  auto lanes = app.state<SerialLanes>();
  if (!lanes) {
    app.manage(std::make_shared<SerialLanes>());
    lanes = app.state<SerialLanes>();
  }
  lanes->lane(app.runtime(), e->lane)->post(std::move(job));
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
