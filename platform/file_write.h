#pragma once
// The application's own files on the desktop (its entry, icon, launch-at-login entry, the
// user's default applications): folders made with their mode, and a file written whole or
// not at all. A new file beside it takes its place in one rename, on the disk before it does,
// so the file is the old one or the new one whenever the program or the machine stops.
//
// What the user's folders hold is theirs: a link there is written through, never replaced,
// and a FIFO, a device, a socket or a folder where the file goes is left as it is.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {

// `path` and the folders above it that are missing, each made with `perms`.
Status make_dirs(const std::string& path, std::filesystem::perms perms);

// Where a write of `path` lands: `path` itself (a regular file or nothing there yet), or the
// end of the chain of links there, relative ones read against their own folder, which may
// not be there yet when its folder is. Refused, the link left as it is, when that end is no
// regular file or its folder is missing.
Result<std::string> write_target(const std::string& path);

// Writes `text` as the whole file at write_target(path), with `mode`. The new file is a
// hidden ".NAME.wux-XXXXXX" beside it, locked while it is written; one that a killed writer
// left is removed by the next write of the same file.
Status replace_file(const std::string& path, std::string_view text, mode_t mode);

}  // namespace wux::platform
