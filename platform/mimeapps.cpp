#include "platform/mimeapps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/file_kind.h"
#include "base/os_error.h"
#include "platform/file_write.h"

namespace wux::platform::mimeapps {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGroup = "Default Applications";
// Far above any real file: a bound for what is read whole. A file of exactly this size is read.
constexpr std::size_t kMaxBytes = 4 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same_type(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The first id of a list value, or empty for a list that names none.
std::string_view first_id(std::string_view value) {
  while (!value.empty()) {
    const std::size_t semi = value.find(';');
    const std::string_view id = trim(value.substr(0, semi));
    if (!id.empty()) return id;
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return {};
}

// A key of the group as the file has it.
struct Key {
  std::string_view value;
  std::size_t value_at = 0;     // where the value starts, past the '=' and its blanks
  std::size_t content_end = 0;  // the line's end, before its "\r\n" or "\n"
};

struct Edit {
  std::size_t at, erase;
  std::string insert;
};

}  // namespace

Merge merge_defaults(std::string_view text, const std::vector<std::string>& types, const std::string& desktop_id) {
  std::vector<std::optional<Key>> found(types.size());
  bool in_group = false, have_group = false;
  // Where new keys go: after the last key of the first such group (or its header).
  std::size_t insert_at = 0;
  bool first_group = false;
  std::string newline = "\n";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::size_t content_end = end;
    if (content_end > at && text[content_end - 1] == '\r') --content_end;
    const std::string_view line = trim(text.substr(at, content_end - at));
    if (line.starts_with('[') && line.ends_with(']')) {
      in_group = line.substr(1, line.size() - 2) == kGroup;
      first_group = in_group && !have_group;
      if (first_group) {
        have_group = true;
        insert_at = next;
        if (content_end != end) newline = "\r\n";
      }
    } else if (in_group && !line.empty() && line.front() != '#') {
      const std::size_t eq = text.substr(at, content_end - at).find('=');
      if (eq != std::string_view::npos) {
        const std::string_view key = trim(text.substr(at, eq));
        std::size_t value_at = at + eq + 1;
        while (value_at < content_end && (text[value_at] == ' ' || text[value_at] == '\t')) ++value_at;
        for (std::size_t i = 0; i < types.size(); ++i)
          if (same_type(key, types[i]))
            found[i] = Key{trim(text.substr(value_at, content_end - value_at)), value_at, content_end};
        if (first_group) insert_at = next;
      }
    }
    at = next;
  }

  // A file without the group gets it in the file's own line breaks.
  if (!have_group)
    if (const std::size_t nl = text.find('\n'); nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r')
      newline = "\r\n";

  Merge m;
  std::vector<Edit> edits;
  std::string added;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto& k = found[i];
    if (!k) {
      added += types[i] + "=" + desktop_id + ";" + newline;
      continue;
    }
    const std::string_view first = first_id(k->value);
    if (first == desktop_id) continue;
    if (!first.empty()) {
      m.taken.emplace_back(types[i], std::string(k->value));
      continue;
    }
    edits.push_back({k->value_at, k->content_end - k->value_at, desktop_id + ";"});
  }
  if (!added.empty()) {
    if (have_group) {
      // The last line of the file may end without a line break.
      if (insert_at == text.size() && !text.empty() && text.back() != '\n') added = newline + added;
      edits.push_back({insert_at, 0, std::move(added)});
    } else {
      std::string group;
      if (!text.empty() && text.back() != '\n') group += newline;
      if (!text.empty()) group += newline;
      group += "[" + std::string(kGroup) + "]" + newline + added;
      edits.push_back({text.size(), 0, std::move(group)});
    }
  }
  m.changed = !edits.empty();
  m.text.assign(text);
  // From the end, so that each edit's position still holds. Edits at one position (a last key
  // without a line break, where the new keys follow) go in reverse of the order they were made,
  // so that each lands before the one made after it: the value, then the keys after it.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::reverse(edits.begin(), edits.end());
  for (const Edit& e : edits) m.text.replace(e.at, e.erase, e.insert);
  return m;
}

namespace {

// What the file holds: its text, none when it does not exist, or why it was left unread.
struct Existing {
  std::optional<std::string> text;
  std::string unread;
};

// Opened without waiting: a FIFO there cannot hold the start.
Result<Existing> read_existing(const std::string& path) {
  const Opened opened = open_regular(path, O_RDONLY);
  if (opened.kind != 0) return Err(not_regular_kind_text(path, opened.kind) + "; left as it is");
  if (opened.error == ENOENT) return Existing{};
  if (opened.fd < 0) return Err(fmt::format("cannot read {}: {}", path, os_error_text(opened.error)));
  auto file = read_whole(opened.fd, kMaxBytes);
  ::close(opened.fd);
  if (!file) return Err(fmt::format("cannot read {}: {}", path, file.error()));
  if (file->too_large) return Existing{std::nullopt, too_large_text(path, file->size, kMaxBytes)};
  return Existing{std::move(file->text), {}};
}

}  // namespace

Result<Outcome> set_defaults(const std::string& config_home, const std::vector<std::string>& types,
                             const std::string& desktop_id) {
  if (config_home.empty() || config_home.front() != '/') return Err("no configuration folder");
  Outcome out;
  // A file kept elsewhere through a link (a folder of dotfiles) is changed where it is.
  WUX_TRY_ASSIGN(out.file, write_target(config_home + "/mimeapps.list"));
  WUX_TRY_ASSIGN(const Existing existing, read_existing(out.file));
  if (!existing.unread.empty()) {
    out.unread = existing.unread;
    return out;
  }
  const std::optional<std::string>& old = existing.text;
  Merge m = merge_defaults(old ? *old : std::string(), types, desktop_id);
  out.taken = std::move(m.taken);
  if (!m.changed) return out;
  mode_t mode = 0644;
  if (struct stat st {}; old && ::stat(out.file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // Only the configuration folder is made: a link's target folder is there already.
  if (Status st = make_dirs(config_home, fs::perms::owner_all); !st)
    return Err(fmt::format("cannot make {}: {}", config_home, st.error()));
  if (Status st = replace_file(out.file, m.text, mode); !st)
    return Err(fmt::format("cannot write {}: {}", out.file, st.error()));
  out.written = true;
  return out;
}

}  // namespace wux::platform::mimeapps
