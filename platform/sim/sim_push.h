#pragma once
// The push service of a driven desktop: the process runs from a simulated bundle, the
// handlers are kept, the authorisation is granted, and the control socket plays the
// service's answers:
//   push.state  -> {bundle, registration_handlers, center_handlers, authorization, registered}
//   push.token  {hex (optional; 32 random bytes when left out)} -> the token's hex, lower case
//   push.fail   {error (optional)} -> null: the registration failed with that description
//   push.click  {payload (any JSON) | invalid: true | raw: text; none: no user info} -> null
//   push.arrive -> the presentation options of a notification arriving in the foreground
#include <memory>

namespace wux::platform::sim {

class SimApp;

// Makes the simulated service the application's and registers the `push.*` verbs.
void install_sim_push(SimApp& app);

}  // namespace wux::platform::sim
