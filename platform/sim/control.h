#pragma once
// The verbs of the simulated desktop's control socket. Each area registers its own verbs
// (windows, menus, notifications, clock, audio, ...) without touching the others; the
// socket looks a request's "op" up here and runs it on the main thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace wux::platform::sim {

class SimApp;

// A verb gets the whole request object ({"id", "op", ...}) and answers a value (sent as
// "ok") or an error text (sent as "err").
using ControlVerb = std::function<Result<ordered_json>(SimApp& app, const json& request)>;

// Registers `op`; a later registration of the same op replaces the earlier one.
void register_control_verb(std::string op, ControlVerb verb);
// The verb registered for `op`, or null.
const ControlVerb* find_control_verb(std::string_view op);
std::vector<std::string> control_verbs();

}  // namespace wux::platform::sim
