#pragma once
// A file written whole or not at all: a new file beside it takes its place in one rename, on
// the disk before it does, so the file is the old one or the new one whenever the program or
// the machine stops.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {

Status replace_file(const std::string& path, std::string_view text, mode_t mode);

}  // namespace wux::platform
