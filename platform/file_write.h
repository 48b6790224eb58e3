#pragma once
// The application's own files on the desktop (its entry, icon, launch-at-login entry, the
// user's default applications): folders made with their mode, and a file written whole or
// not at all. A new file beside it takes its place in one rename, on the disk before it does,
// so the file is the old one or the new one whenever the program or the machine stops.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {

// `path` and the folders above it that are missing, each made with `perms`.
Status make_dirs(const std::string& path, std::filesystem::perms perms);

Status replace_file(const std::string& path, std::string_view text, mode_t mode);

}  // namespace wux::platform
