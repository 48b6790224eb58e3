#include "src/mic/vpio.h"

#include <cstdlib>
#include <cstring>

namespace wux::mic::vpio {

Result<std::unique_ptr<VpioUnit>> open() {
  const char* v = std::getenv("WUX_VPIO");
  if (!v || std::strcmp(v, "1") != 0) return Err("native_vpio_opt_in_only");
  return Err("native_vpio_create_failed:no voice-processing unit on this system");
}

}  // namespace wux::mic::vpio
