#include "src/browser.h"

#include "base/log.h"

namespace wux::browser {

ordered_json detect_default_browser() {
  // No handler registry is asked: the answer is the same on every desktop here.
  log::info(kTarget, "[browser] default https handler prog_id=None is_ie=false");
  ordered_json o = ordered_json::object();
  o["is_ie"] = false;
  o["prog_id"] = nullptr;
  return o;
}

}  // namespace wux::browser
