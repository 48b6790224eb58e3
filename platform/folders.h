#pragma once
#include <string>

#include "base/result.h"
#include "platform/app.h"

namespace wux::platform {

// The application's folders the Linux way: data in $XDG_DATA_HOME/<identifier>, cache in
// $XDG_CACHE_HOME/<identifier>, log in $XDG_STATE_HOME/<identifier>/logs (each with the XDG
// default when unset), downloads from $XDG_DOWNLOAD_DIR or ~/Downloads.
Result<Folders> xdg_folders(const std::string& identifier);

// Creates a folder and its missing parents (mode 0777 reduced by the umask).
Status create_dirs(const std::string& path);

}  // namespace wux::platform
