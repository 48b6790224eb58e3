/*
 * Connects the page's microphone commands to the mic module and turns its results into JSON
 * replies. The permission request, start and stop take an answer handle from the call and pass it
 * on, so the null they return is not the result: the page hears back when the handle is called.
 * Start, mute and stop work on one MicState looked up from the app, and each passes on the page's
 * request id.
 */
#include "platform/app.h"
#include "src/lib/commands.h"
#include "src/mic/mic.h"

namespace wux {
namespace {

// Never gives null: a state the app does not manage throws, so the callers dereference the result
// unchecked.
std::shared_ptr<mic::MicState> mic_state(platform::App& app) {
  auto s = app.state<mic::MicState>();
  if (!s) throw std::logic_error("MicState is not managed");
  return s;
}

}  // namespace

void register_mic_commands(CommandTable& t) {
  t.sync<>("mic_permission_status", {}, [](Call&) -> Reply { return ordered_json(mic::mic_permission_status()); });
  // The waiting commands answer from where their wait is settled; none holds a thread, so
  // they run on the quick lane.
  t.quick<>("mic_permission_request", {}, [](Call& c) -> Reply {
    mic::mic_permission_request(c.app, [answer = c.answer_later()](Result<bool> r) {
      if (!r) return answer(Err(r.error()));
      answer(ordered_json(*r));
    });
    return ordered_json(nullptr);
  });
  t.async<std::optional<bool>>("mic_native_devices", {"outputSnapshot"}, [](Call& c, std::optional<bool> snap) {
    // An omitted outputSnapshot counts as false.
    return mic::mic_native_devices(c.app, snap.value_or(false));
  });
  t.quick<ChannelRef, std::uint64_t, bool, std::optional<std::string>>(
      "mic_native_start", {"channel", "requestId", "muted", "preferred"},
      [](Call& c, ChannelRef channel, std::uint64_t id, bool muted, std::optional<std::string> preferred) -> Reply {
        mic::mic_native_start(c.app, *mic_state(c.app), std::move(channel), id, muted, std::move(preferred),
                              c.answer_later());
        return ordered_json(nullptr);
      });
  t.sync<std::uint64_t, bool>("mic_native_set_muted", {"requestId", "muted"},
                              [](Call& c, std::uint64_t id, bool muted) -> Reply {
                                return null_or(mic::mic_native_set_muted(*mic_state(c.app), id, muted));
                              });
  t.quick<std::uint64_t>("mic_native_stop", {"requestId"}, [](Call& c, std::uint64_t id) -> Reply {
    auto answer = c.answer_later();
    // Success carries no value and answers null; a failure answers its error.
    mic::mic_native_stop(c.app, *mic_state(c.app), id, [answer](Result<std::nullptr_t> r) {
      if (!r) return answer(Err(r.error()));
      answer(ordered_json(nullptr));
    });
    return ordered_json(nullptr);
  });
}

}  // namespace wux
