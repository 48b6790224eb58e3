#pragma once
// The user's default applications the desktop way: the group "[Default Applications]" of
// $XDG_CONFIG_HOME/mimeapps.list, where GIO, xdg-mime and the desktops' own openers look up
// which application opens a MIME type (a URL scheme is the type x-scheme-handler/<scheme>).
// Each key is a type, its value a list of desktop entry ids ("a.desktop;b.desktop;"), the
// first installed one the default.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace wux::platform::mimeapps {

struct Merge {
  std::string text;   // the file's new text; every line of the old one is kept as it was
  bool changed = false;
  // The types whose default is another application's (the type, its value as written):
  // the user's choice, left as it is.
  std::vector<std::pair<std::string, std::string>> taken;
};

// `text` with `desktop_id` as the default of each of `types` that has no default yet (no
// key, or an empty list); a default naming `desktop_id` first stays as written. Keys are
// matched without regard to case, and a group written twice counts as one, its last key
// counting, as the desktop's key-file reader has it.
Merge merge_defaults(std::string_view text, const std::vector<std::string>& types, const std::string& desktop_id);

struct Outcome {
  std::string file;  // the file read (and written when changed)
  bool written = false;
  std::vector<std::pair<std::string, std::string>> taken;
  // Set when the file was left unread, too large to read ("PATH is a regular file of N bytes,
  // more than the 4 MiB that is read; left as it is"): nothing was merged or written.
  std::string unread;
};

// Makes `desktop_id` the default of `types` in <config_home>/mimeapps.list: read, merged and
// written back in one rename (into the file a link there points to, see write_target), and
// left untouched when nothing changes. A file that exists but cannot be read is never
// replaced: a FIFO, a device, a socket or a folder is refused, and a file of more than 4 MiB
// is left unread (`unread`).
Result<Outcome> set_defaults(const std::string& config_home, const std::vector<std::string>& types,
                             const std::string& desktop_id);

}  // namespace wux::platform::mimeapps
