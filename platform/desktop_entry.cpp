/*
 * Resolves an application name to an installed desktop entry, then builds the argument list that
 * opens one target with it. The lookup walks the applications folders in precedence order, parses
 * entry files until an id matches, and hands back an Entry whose Exec is still raw text; the
 * second step splits and expands that text without starting anything. No state is kept between
 * calls, so each lookup reads the environment and the files again.
 */
#include "platform/desktop_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace wux::platform::desktop_entry {
namespace {

// The order is the precedence find relies on: the user's folder first, then the system ones as
// listed. An empty variable counts as unset, and empty parts of XDG_DATA_DIRS are skipped, so
// "/a::/b" gives /a/applications and /b/applications.
std::vector<std::string> application_dirs() {
  std::vector<std::string> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home)
    dirs.push_back(std::string(data_home) + "/applications");
  else if (home && *home)
    dirs.push_back(std::string(home) + "/.local/share/applications");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view d = list.substr(0, colon);
    if (!d.empty()) dirs.push_back(std::string(d) + "/applications");
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

// Folds only ASCII A to Z, whatever the locale; bytes of other UTF-8 letters stay as they are and
// must match exactly.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// A program with a slash is checked as a path and PATH is not searched. The loop ends on a missing
// colon, not on an empty rest, because an empty PATH part means the current folder: "/bin:" tries
// /bin and then ".".
bool on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    list.remove_prefix(colon + 1);
  }
}

// The [Desktop Entry] group of one file; nullopt when it is no usable application.
// `names` gets Name and every translated Name.
std::optional<Entry> read_entry(const std::string& file, std::string id, std::vector<std::string>& names) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Entry e;
  e.id = std::move(id);
  e.file = file;
  bool in_group = false, application = false, hidden = false;
  std::string try_exec, line;
  // The caller reuses one vector for many files, so names of the previous entry must go first.
  names.clear();
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (in_group) break;  // the main group comes first; later groups are actions
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    // Splits at the first equals sign, so a value such as "env A=1 app" keeps its own.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Type") application = value == "Application";
    else if (key == "Hidden") hidden = value == "true";
    else if (key == "Exec") e.exec = value;
    else if (key == "TryExec") try_exec = value;
    else if (key == "Icon") e.icon = value;
    else if (key == "Name") e.name = value, names.push_back(value);
    else if (key.starts_with("Name[")) names.push_back(value);
  }
  if (!application || hidden || e.exec.empty()) return std::nullopt;
  if (!try_exec.empty() && !on_path(try_exec)) return std::nullopt;
  return e;
}

}  // namespace

// An id match returns at once, while a Name match is only remembered, so an id in a later folder
// still beats a Name in an earlier one. For "Evince" the id sought is "Evince.desktop", case kept,
// and the name sought is "evince".
std::optional<Entry> find(std::string_view application) {
  if (application.empty()) return std::nullopt;
  const std::string want_id =
      application.ends_with(".desktop") ? std::string(application) : std::string(application) + ".desktop";
  const std::string want_name = lower(application);
  std::vector<std::string> seen_ids, names;
  std::optional<Entry> by_name;
  for (const auto& dir : application_dirs()) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".desktop") continue;
      // The id comes from the path below the folder: applications/kde/app.desktop becomes
      // "kde-app.desktop".
      std::string id = std::filesystem::relative(it->path(), dir, ec).string();
      for (char& c : id)
        if (c == '/') c = '-';
      // An id found in an earlier folder hides the same id later on.
      bool shadowed = false;
      for (const auto& s : seen_ids) shadowed |= s == id;
      if (shadowed) continue;
      // Recorded before the entry is read, so a user's file with Hidden=true also masks the system
      // entry of the same id.
      seen_ids.push_back(id);
      auto e = read_entry(it->path().string(), id, names);
      if (!e) continue;
      if (id == want_id) return e;
      if (!by_name)
        for (const auto& n : names)
          if (lower(n) == want_name) by_name = e;
    }
  }
  return by_name;
}

// Works in two passes, so that spaces in the target, icon or name never split a word: Exec is cut
// into words first, and codes are expanded inside them afterwards. With target "/a b", the Exec
// `app --x="1 2" %U` gives "app", "--x=1 2" and "/a b".
std::vector<std::string> command_line(const Entry& entry, const std::string& target) {
  // Split: double quotes group, and inside them a backslash escapes " ` $ and itself.
  std::vector<std::pair<std::string, bool>> words;  // the word, and whether it was quoted
  const std::string& s = entry.exec;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string w;
    bool quoted = false;
    // Only a blank outside quotes ends a word, so quoted and plain pieces that touch join into
    // one.
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
      if (s[i] == '"') {
        quoted = true;
        ++i;
        while (i < s.size() && s[i] != '"') {
          // Skipping the backslash takes the next character literally, so an escaped quote does
          // not close the group.
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          w += s[i++];
        }
        if (i >= s.size()) return {};  // unclosed quote
        ++i;
      } else {
        w += s[i++];
      }
    }
    words.emplace_back(std::move(w), quoted);
  }
  std::vector<std::string> out;
  bool gave_target = false;
  for (auto& [w, quoted] : words) {
    // A field code standing alone as a word may expand to nothing or to several words.
    if (!quoted && (w == "%f" || w == "%F" || w == "%u" || w == "%U")) {
      out.push_back(target);
      gave_target = true;
      continue;
    }
    if (!quoted && w == "%i") {
      if (!entry.icon.empty()) {
        out.push_back("--icon");
        out.push_back(entry.icon);
      }
      continue;
    }
    std::string x;
    for (std::size_t k = 0; k < w.size(); ++k) {
      // A percent sign that ends the word has no code after it and is kept as text.
      if (w[k] != '%' || k + 1 >= w.size()) {
        x += w[k];
        continue;
      }
      const char code = w[++k];
      switch (code) {
        case '%': x += '%'; break;
        case 'f': case 'F': case 'u': case 'U':
          x += target;
          gave_target = true;
          break;
        case 'c': x += entry.name; break;
        case 'k': x += entry.file; break;
        default: break;  // %i inside a word, and the deprecated codes
      }
    }
    out.push_back(std::move(x));
  }
  if (out.empty()) return {};
  if (!gave_target) out.push_back(target);
  return out;
}

}  // namespace wux::platform::desktop_entry
