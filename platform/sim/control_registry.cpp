#include <map>
#include <mutex>

#include "platform/sim/control.h"

namespace wux::platform::sim {
namespace {
struct Registry {
  std::mutex m;
  std::map<std::string, ControlVerb, std::less<>> verbs;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void register_control_verb(std::string op, ControlVerb verb) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.verbs[std::move(op)] = std::move(verb);
}

const ControlVerb* find_control_verb(std::string_view op) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.verbs.find(op);
  // Entries are never erased, only replaced before the socket serves, so the pointer stays valid.
  return it == r.verbs.end() ? nullptr : &it->second;
}

std::vector<std::string> control_verbs() {
  auto& r = registry();
  std::lock_guard lock(r.m);
  std::vector<std::string> out;
  for (auto& [k, v] : r.verbs) out.push_back(k);
  return out;
}

}  // namespace wux::platform::sim
