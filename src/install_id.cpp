#include "src/install_id.h"

#include "base/log.h"
#include "src/data_store.h"

namespace wux::install_id {

Result<std::string> get_or_create_install_id(platform::App& app, std::string_view candidate) {
  auto stored = data_store::device_get_result(app, "install_id");
  // An unreadable store is reported, not overwritten: it may hold the id.
  WUX_TRY(stored);
  if (*stored && !(*stored)->empty()) return **stored;
  WUX_TRY(data_store::device_set(app, "install_id", candidate));
  log::info(kTarget, "[install-id] created install id");
  return std::string(candidate);
}

}  // namespace wux::install_id
