#pragma once
// Installed applications as the desktop lists them under "Open With": the desktop
// entries (*.desktop, Type=Application) in the applications folders of
// $XDG_DATA_HOME and $XDG_DATA_DIRS, earlier folders first. Our own small reader:
// GIO would bring the desktop stack into the executable for a key-file lookup.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wux::platform::desktop_entry {

struct Entry {
  std::string id;    // "org.gnome.Evince.desktop": the path below applications/, '/' as '-'
  std::string file;  // the entry's own file
  std::string name;  // Name
  std::string icon;  // Icon, may be empty
  std::string exec;  // Exec, unexpanded
};

// The entry an application name stands for: an entry id, with or without ".desktop",
// else an entry whose Name (or a translated Name) is the name, ignoring letter case.
// Hidden entries and entries whose TryExec program is missing do not count.
std::optional<Entry> find(std::string_view application);

// The entry's command line for one target: Exec split as the desktop entry rules quote
// it, its field codes expanded (%f %F %u %U give the target, %i the icon, %c the name,
// %k the file, %% a percent sign; the deprecated codes vanish). When Exec names no file
// or URL code, the target is added at the end. Empty when Exec is malformed.
std::vector<std::string> command_line(const Entry& entry, const std::string& target);

}  // namespace wux::platform::desktop_entry
