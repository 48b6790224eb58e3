#pragma once
// The shell's setup handler: what the application does once, on the main thread, before
// its loop runs (stored files of earlier versions, the language, the main window, the
// tray, the menus and the notifiers).
#include "base/result.h"
#include "platform/core.h"

namespace wux {

Status setup_hook(platform::CoreApp& app);

}  // namespace wux
