#pragma once
// The agent's native tools: content search, name search, folder listing, opening.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace wux::agent_tools {

inline constexpr std::size_t kMaxHits = 100;
inline constexpr std::size_t kMaxLineChars = 500;
inline constexpr std::uint64_t kMaxGrepFileBytes = 10485760;
inline constexpr std::size_t kNulProbeBytes = 8192;
// A search reads a file in pieces of this many bytes, well below the allocator's map
// threshold (platform/arena.h); only a longer line makes its window grow.
inline constexpr std::size_t kGrepPieceBytes = 128 * 1024;
inline constexpr std::size_t kGlobDepth = 10;

// Well-formed UTF-8; quick over ASCII runs.


// Runs a tool's work and turns an unexpected fault inside it into an error text.
// Command bodies already run on the blocking pool, so the work runs in place.
Result<std::string> run_blocking(const std::function<Result<std::string>()>& work);

// Shell-style name pattern: `?`, `*`, `**` as a whole component, `[...]` classes with
// ranges and `[!...]` negation. Braces and backslashes are ordinary characters.
// Matching is case-sensitive, wildcards match "/", a leading dot needs no literal dot.
class Glob {
 public:
  // The error is "Pattern syntax error near position {}: {}".
  static Result<Glob> compile(std::string_view pattern);
  // `name` is UTF-8 text; the whole of it must match.
  bool matches(std::string_view name) const;

  struct Token {
    enum Kind { Char, Any, Seq, Recursive, Class } kind;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

 private:
  std::vector<Token> tokens_;
};

// The name an entry is tested under: its last path component, or the whole path when
// it has none (".", "..", "/").
std::string_view entry_name(std::string_view path);

// One entry of a walk. `path` is the root text joined with the raw names below it.
struct WalkEntry {
  const std::string& path;
  std::string_view name;  // raw bytes
  std::size_t depth;      // 0 for the root
  bool is_dir, is_file, is_symlink;
};

// Depth-first, pre-order, unsorted walk. The root comes first (a link to a folder is
// walked through but still reported as a link); links below it are reported, never
// followed. Entries that cannot be produced are dropped. Nothing deeper than
// `max_depth` is reported. `visit` returns false to stop.
void walk(const std::string& root, std::size_t max_depth, const std::function<bool(const WalkEntry&)>& visit);

// RE2's \d, \w and \s are ASCII; the agent's dialect has the Unicode classes.
std::string unicode_classes(std::string_view pattern);

// Content search: up to 100 lines "path:line:text".
Result<std::string> grep_files(std::string_view pattern, const std::string& path,
                               const std::optional<std::string>& include, bool case_insensitive);

// Name search: up to 100 paths down to depth 10.
Result<std::string> glob_files(std::string_view pattern, const std::string& path);

// One folder's entries, one line each, sorted by lower-case name.
Result<std::string> list_dir(const std::string& path);

// Opens a URL or an existing path with the platform opener. "Opened {}" or
// "Failed to open {}: {}".
Result<std::string> open_target(const std::string& target, const std::optional<std::string>& application);

}  // namespace wux::agent_tools
