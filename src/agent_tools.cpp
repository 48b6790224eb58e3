// The agent's native tools.
//
// The glob matcher and the directory walker are our own: the tools pin their syntax
// (whole-component `**`, `[!...]`, braces as plain characters), their exact error
// texts and positions, and an unsorted pre-order walk that reports links without
// following them, which no packaged library gives together. Regular expressions are
// RE2's, matched in linear time; ICU's regex engine serves the patterns whose meaning
// RE2 cannot express: Unicode word boundaries, class set operations, the `x` flag and
// counted repetition past RE2's limit of 1000.
#include "src/agent_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include "base/os_error.h"
#include "base/path.h"
#include "base/utf8.h"
#include "platform/arena.h"
#include "platform/opener.h"
#include "platform/spawn.h"
#include "src/text_extract/encoding.h"

namespace wux::agent_tools {
namespace {

// ---------------------------------------------------------------- small helpers

// Code points of valid UTF-8 text.
void code_points(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F, n = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F, n = 3;
    } else {
      c = b & 0x07, n = 4;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
}

std::string text_of(std::string_view raw) {
  if (utf8::valid(raw)) return std::string(raw);
  return utf8::lossy(raw);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p.append(name);
  return p;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// ---------------------------------------------------------------- walker

struct DirItem {
  std::string name;
  bool is_dir, is_file, is_symlink;
};

bool read_dir(const std::string& path, bool follow, std::vector<DirItem>& items) {
  items.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    const char* nm = e->d_name;
    if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, nm, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    items.push_back(DirItem{nm, t == DT_DIR, t == DT_REG, t == DT_LNK});
  }
  ::closedir(d);
  return true;
}

// ---------------------------------------------------------------- regex

constexpr std::string_view kWordClass = R"(\p{L}\p{M}\p{Nd}\p{Pc}\p{Nl}\x{200C}\x{200D})";
constexpr std::string_view kSpaceClass =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string regex_fault(const RE2& re, std::string_view pattern) {
  const std::string& arg = re.error_arg();
  // The fault's own text in the pattern: RE2 names only its first bytes.
  const auto at = arg.empty() ? std::string_view::npos : pattern.find(arg);
  const std::string_view from = at == std::string_view::npos ? std::string_view(arg) : pattern.substr(at);
  auto look_around = [&] {
    for (std::string_view la : {"(?=", "(?!", "(?<=", "(?<!"})
      if (from.starts_with(la)) return true;
    return false;
  };
  switch (re.error_code()) {
    case RE2::ErrorMissingParen:
      return "unclosed group";
    case RE2::ErrorUnexpectedParen:
      return "unopened group";
    case RE2::ErrorMissingBracket:
      return "unclosed character class";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorTrailingBackslash:
      return "incomplete escape sequence, reached end of pattern prematurely";
    case RE2::ErrorRepeatArgument:
      return "repetition operator missing expression";
    case RE2::ErrorRepeatSize:
      return "invalid repetition count";
    case RE2::ErrorRepeatOp:
      return "invalid repetition operator";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      if (look_around()) return "look-around, including look-ahead and look-behind, is not supported";
      return "invalid capture group name";
    case RE2::ErrorBadEscape:
      if (arg.size() >= 2 && arg[0] == '\\' && arg[1] >= '1' && arg[1] <= '9') return "backreferences are not supported";
      return "unrecognized escape sequence";
    case RE2::ErrorBadPerlOp:
      if (look_around()) return "look-around, including look-ahead and look-behind, is not supported";
      return "unrecognized flag";
    default:
      return re.error();
  }
}

std::string describe_regex_error(const RE2& re, std::string_view pattern, std::int64_t max_mem) {
  if (re.error_code() == RE2::ErrorPatternTooLarge)
    return fmt::format("Compiled regex exceeds size limit of {} bytes.", max_mem);
  std::string out = "regex parse error:\n    ";
  out.append(pattern);
  out += '\n';
  const std::string& arg = re.error_arg();
  const auto at = arg.empty() ? std::string_view::npos : pattern.find(arg);
  if (at != std::string_view::npos && pattern.find('\n') == std::string_view::npos) {
    std::vector<char32_t> cps;
    code_points(pattern.substr(0, at), cps);
    const std::size_t lead = cps.size();
    code_points(arg, cps);
    out += "    " + std::string(lead, ' ') + std::string(std::max<std::size_t>(1, cps.size()), '^') + '\n';
  }
  out += "error: " + regex_fault(re, pattern);
  return out;
}

// ---------------------------------------------------------------- ICU regex

// Whether the pattern needs what RE2 lacks: \b or \B outside a class, a nested class
// or a set operation (&&, --, ~~) inside one, or the x flag.
bool needs_icu(std::string_view p) {
  const std::size_t n = p.size();
  int depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < n && depth == 0 && (p[i + 1] == 'b' || p[i + 1] == 'B')) return true;
      if (i + 1 < n && p[i + 1] == 'Q') {
        const auto e = p.find("\\E", i + 2);
        if (e == std::string_view::npos) return false;
        i = e + 1;
        continue;
      }
      ++i;
      continue;
    }
    if (depth == 0) {
      if (c == '[') {
        depth = 1;
        if (i + 1 < n && p[i + 1] == '^') ++i;
        if (i + 1 < n && p[i + 1] == ']') ++i;
      } else if (c == '(' && i + 1 < n && p[i + 1] == '?') {
        for (std::size_t k = i + 2; k < n && p[k] != ':' && p[k] != ')'; ++k)
          if (p[k] == 'x') return true;
          else if (p[k] == '<' || p[k] == 'P' || p[k] == '=' || p[k] == '!') break;
      }
      continue;
    }
    if (c == '[') {
      if (i + 1 < n && p[i + 1] == ':') {
        const auto e = p.find(":]", i + 2);
        if (e != std::string_view::npos) i = e + 1;
        continue;
      }
      return true;  // a nested class
    }
    if (c == ']') --depth;
    if (i + 1 < n && p[i + 1] == c && (c == '&' || c == '-' || c == '~')) return true;
  }
  return false;
}

// The size the pattern takes once its counted repetitions are laid out, in program
// steps: the measure of "too large" for patterns that ICU serves, as RE2 measures its own.
double expanded_size(std::string_view p) {
  std::vector<double> seq{0};
  double last = 0;
  const std::size_t n = p.size();
  auto atom = [&](double size) {
    seq.back() += size;
    last = size;
  };
  for (std::size_t i = 0; i < n;) {
    const char c = p[i];
    if (c == '\\') {
      std::size_t k = i + 2;
      if (k < n && p[k] == '{' && (p[i + 1] == 'p' || p[i + 1] == 'P' || p[i + 1] == 'x')) {
        const auto e = p.find('}', k);
        k = e == std::string_view::npos ? n : e + 1;
      }
      atom(1);
      i = std::min(k, n);
    } else if (c == '[') {
      int depth = 0;
      std::size_t k = i;
      for (; k < n; ++k) {
        if (p[k] == '\\') {
          ++k;
        } else if (p[k] == '[' && !(k + 1 < n && p[k + 1] == ':')) {
          ++depth;
        } else if (p[k] == ']' && k > i + 1 && --depth == 0) {
          break;
        }
      }
      atom(1);
      i = k + 1;
    } else if (c == '(') {
      seq.push_back(0);
      last = 0;
      ++i;
    } else if (c == ')') {
      const double g = seq.size() > 1 ? seq.back() : 0;
      if (seq.size() > 1) seq.pop_back();
      atom(g);
      ++i;
    } else if (c == '{') {
      std::size_t k = i + 1;
      double lo = 0, hi = -1;
      while (k < n && p[k] >= '0' && p[k] <= '9') lo = lo * 10 + (p[k++] - '0');
      if (k < n && p[k] == ',') {
        ++k;
        if (k < n && p[k] >= '0' && p[k] <= '9') hi = 0;
        while (k < n && p[k] >= '0' && p[k] <= '9') hi = hi * 10 + (p[k++] - '0');
      }
      const double times = std::max(lo, hi);
      if (times > 1) seq.back() += last * (times - 1);
      last *= std::max(times, 1.0);
      i = k < n ? k + 1 : n;
    } else if (c == '*' || c == '+' || c == '?' || c == '|' || c == '^' || c == '$') {
      ++i;
    } else {
      atom(1);
      ++i;
      while (i < n && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++i;
    }
  }
  double total = 0;
  for (double v : seq) total += v;
  return total;
}

std::string caret_error(std::string_view pattern, std::size_t at_cp, std::size_t span, std::string_view fault) {
  std::string out = "regex parse error:\n    ";
  out.append(pattern);
  out += '\n';
  if (pattern.find('\n') == std::string_view::npos)
    out += "    " + std::string(at_cp, ' ') + std::string(std::max<std::size_t>(1, span), '^') + '\n';
  out += "error: ";
  out.append(fault);
  return out;
}

// Look-around and backreferences, which ICU would accept, are refused as RE2 refuses them.
std::optional<std::string> unsupported_construct(std::string_view p) {
  const std::size_t n = p.size();
  int depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    auto at = [&] {
      std::vector<char32_t> v;
      code_points(p.substr(0, i), v);
      return v.size();
    };
    if (c == '\\' && i + 1 < n) {
      if (depth == 0 && p[i + 1] >= '1' && p[i + 1] <= '9')
        return caret_error(p, at(), 2, "backreferences are not supported");
      ++i;
      continue;
    }
    if (depth == 0 && c == '(') {
      for (std::string_view la : {"(?=", "(?!", "(?<=", "(?<!"})
        if (p.substr(i).starts_with(la))
          return caret_error(p, at(), la.size(), "look-around, including look-ahead and look-behind, is not supported");
    }
    if (c == '[' && !(depth > 0 && i + 1 < n && p[i + 1] == ':')) {
      ++depth;
      if (depth == 1 && i + 1 < n && p[i + 1] == '^') ++i;
      if (depth == 1 && i + 1 < n && p[i + 1] == ']') ++i;
    } else if (c == ']' && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::string_view icu_fault(UErrorCode e) {
  switch (e) {
    case U_REGEX_MISMATCHED_PAREN: return "unclosed group";
    case U_REGEX_MISSING_CLOSE_BRACKET: return "unclosed character class";
    case U_REGEX_BAD_ESCAPE_SEQUENCE: return "unrecognized escape sequence";
    case U_REGEX_PROPERTY_SYNTAX: return "Unicode property not found";
    case U_REGEX_INVALID_RANGE: return "invalid character class range, the start must be <= the end";
    case U_REGEX_MAX_LT_MIN: return "invalid repetition count range, the start must be <= the end";
    case U_REGEX_NUMBER_TOO_BIG:
    case U_REGEX_BAD_INTERVAL: return "repetition quantifier expects a valid decimal";
    case U_REGEX_INVALID_FLAG: return "unrecognized flag";
    case U_REGEX_RULE_SYNTAX: return "repetition operator missing expression";
    case U_REGEX_LOOK_BEHIND_LIMIT: return "look-around, including look-ahead and look-behind, is not supported";
    case U_REGEX_INVALID_BACK_REF: return "backreferences are not supported";
    default: return "invalid regular expression";
  }
}

// The dialect's spelling where ICU's differs: `(?P<name>` is ICU's `(?<name>`, and \s
// and \S are the White_Space property (ICU's own \s leaves out U+000B and U+0085).
std::string icu_spelling(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  const std::size_t n = p.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '\\' && i + 1 < n) {
      if (p[i + 1] == 's') out += "\\p{White_Space}";
      else if (p[i + 1] == 'S') out += "\\P{White_Space}";
      else out.append(p.substr(i, 2));
      ++i;
      continue;
    }
    if (p.substr(i).starts_with("(?P<")) {
      out += "(?<";
      i += 3;
      continue;
    }
    out += p[i];
  }
  return out;
}

std::string respell_named_groups(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 4);
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      out.append(p.substr(i, 2));
      ++i;
      continue;
    }
    if (p.substr(i).starts_with("(?<") && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += p[i];
  }
  return out;
}

class IcuRegex {
 public:
  static Result<std::unique_ptr<IcuRegex>> compile(std::string_view pattern, bool case_insensitive,
                                                   std::int64_t max_mem) {
    if (auto bad = unsupported_construct(pattern)) return Err(*bad);
    if (expanded_size(pattern) * 16 > static_cast<double>(max_mem) * 2 / 3)
      return Err(fmt::format("Compiled regex exceeds size limit of {} bytes.", max_mem));
    const std::string spelled = icu_spelling(pattern);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(spelled.data(), spelled.size()));
    UParseError pe{};
    UErrorCode e = U_ZERO_ERROR;
    // Only a line feed ends a line: `.` takes a carriage return, as in the dialect.
    const uint32_t flags = UREGEX_UNIX_LINES | (case_insensitive ? UREGEX_CASE_INSENSITIVE : 0);
    std::unique_ptr<icu::RegexPattern> re(icu::RegexPattern::compile(text, flags, pe, e));
    if (U_FAILURE(e) || !re) {
      // ICU's offset counts UTF-16 units of the respelled pattern; near enough for the caret.
      std::size_t at = pe.offset > 0 ? static_cast<std::size_t>(pe.offset) : 0;
      std::vector<char32_t> cps;
      code_points(pattern, cps);
      at = std::min(at, cps.empty() ? 0 : cps.size() - 1);
      return Err(caret_error(pattern, at, 1, icu_fault(e)));
    }
    auto r = std::unique_ptr<IcuRegex>(new IcuRegex());
    r->matcher_.reset(re->matcher(e));
    if (U_FAILURE(e) || !r->matcher_) return Err(caret_error(pattern, 0, 1, icu_fault(e)));
    r->pattern_ = std::move(re);
    return r;
  }
  ~IcuRegex() { utext_close(&text_); }

  bool found(std::string_view line) {
    UErrorCode e = U_ZERO_ERROR;
    utext_openUTF8(&text_, line.data(), static_cast<int64_t>(line.size()), &e);
    if (U_FAILURE(e)) return false;
    matcher_->reset(&text_);
    return matcher_->find();
  }

 private:
  IcuRegex() = default;
  std::unique_ptr<icu::RegexPattern> pattern_;
  std::unique_ptr<icu::RegexMatcher> matcher_;
  UText text_ = UTEXT_INITIALIZER;
};

// Line feeds in `s`, eight bytes at a time: a byte of `w ^ feeds` is zero where `w` held a
// line feed, and the sum marks only the zero bytes' top bits.
std::size_t count_lines(std::string_view s) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kFeeds = 0x0A0A0A0A0A0A0A0Aull,
                          kEachByte = 0x0101010101010101ull;
  std::size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t x = w ^ kFeeds;
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    n += static_cast<std::size_t>(((zero >> 7) * kEachByte) >> 56);
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

// Lines of one text; a carriage return before the line feed is not part of the line.
struct Searcher {
  const RE2* line_re;
  IcuRegex* icu;  // serves the pattern instead of RE2 when set
  const RE2* buffer_re;  // the same pattern in multi-line mode, or null
  std::vector<std::string>& hits;
  std::string shown_path;  // the current file's path as text, made at its first hit

  void start_file() { shown_path.clear(); }

  void add(const std::string& raw_path, std::size_t line_no, std::string_view line) {
    if (shown_path.empty()) shown_path = text_of(raw_path);
    std::size_t chars = 0, cut = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
        if (chars == kMaxLineChars) {
          cut = i;
          break;
        }
        ++chars;
      }
    }
    if (cut < line.size())
      hits.push_back(fmt::format("{}:{}:{}…", shown_path, line_no, line.substr(0, cut)));
    else
      hits.push_back(fmt::format("{}:{}:{}", shown_path, line_no, line));
  }

  static std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // `text` is whole lines of the file, the last perhaps without its line feed, and
  // `lines_before` the number of lines before them. Returns false when the hit list is full.
  bool search(std::string_view text, const std::string& raw_path, std::size_t lines_before = 0) {
    if (text.empty()) return true;
    const bool has_cr = std::memchr(text.data(), '\r', text.size()) != nullptr;
    if (buffer_re && !has_cr) return search_buffer(text, raw_path, lines_before);
    std::size_t pos = 0, line_no = lines_before;
    while (pos < text.size()) {
      const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
      const std::size_t end = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
      std::string_view line = text.substr(pos, end - pos);
      ++line_no;
      if (nl) line = strip_cr(line);
      if (icu ? icu->found(line) : RE2::PartialMatch(line, *line_re)) {
        add(raw_path, line_no, line);
        if (hits.size() >= kMaxHits) return false;
      }
      pos = end + 1;
    }
    return true;
  }

  // One scan of the whole text finds the next line that can hold a match: any match
  // inside a single line is also a match of the multi-line form at the same place, so
  // no line before the first match can match. A match that runs past its line is
  // checked against the line alone.
  bool search_buffer(std::string_view text, const std::string& raw_path, std::size_t lines_before) {
    std::size_t pos = 0, counted = 0, line_no = lines_before + 1;
    const bool ends_nl = text.back() == '\n';
    while (pos < text.size()) {
      re2::StringPiece m;
      if (!buffer_re->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) return true;
      const std::size_t s = static_cast<std::size_t>(m.data() - text.data());
      if (s == text.size() && ends_nl) return true;  // past the last line
      std::size_t ls = s;
      while (ls > pos && text[ls - 1] != '\n') --ls;
      const char* nl = static_cast<const char*>(std::memchr(text.data() + s, '\n', text.size() - s));
      const std::size_t le = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
      line_no += count_lines(text.substr(counted, ls - counted));
      counted = ls;
      const std::string_view line = text.substr(ls, le - ls);
      const std::size_t me = s + m.size();
      if (me <= le || RE2::PartialMatch(line, *line_re)) {
        add(raw_path, line_no, line);
        if (hits.size() >= kMaxHits) return false;
      }
      pos = le + 1;
    }
    return true;
  }
};

// A read buffer reused across files, grown without zero-filling.
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t cap = 0;
  // Room for `n` bytes; the first `keep` bytes stay.
  void reserve(std::size_t n, std::size_t keep = 0) {
    if (n <= cap) return;
    const std::size_t c = std::max(n, cap * 2);
    auto bigger = std::unique_ptr<char[]>(new char[c]);
    if (keep) std::memcpy(bigger.get(), data.get(), keep);
    data = std::move(bigger);
    cap = c;
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A regular file of at most 10 MiB, opened without following links and without blocking,
// so a file swapped for a link or a FIFO after the listing is passed over.
bool open_small_file(const std::string& path, Fd& f) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) return false;
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<std::uint64_t>(st.st_size) <= kMaxGrepFileBytes;
}

// The whole file from its start; nothing when it cannot be read or has grown past 10 MiB.
std::optional<std::string_view> read_whole(int fd, Buffer& buf) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, kMaxGrepFileBytes)) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == buf.cap) {
      if (have > kMaxGrepFileBytes) return std::nullopt;  // grew past the limit meanwhile
      buf.reserve(buf.cap * 2, have);
    }
    const ssize_t r = ::pread(fd, buf.data.get() + have, buf.cap - have, static_cast<off_t>(have));
    if (r > 0) {
      have += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) break;
    if (errno == EINTR) continue;
    return std::nullopt;
  }
  if (have > kMaxGrepFileBytes) return std::nullopt;
  return std::string_view(buf.data.get(), have);
}

// A file read in pieces of whole lines through one window of kGrepPieceBytes: the
// unfinished last line of a piece moves to the window's front and the next read goes on
// after it; a line longer than the window grows it. The window stays small enough to
// come from the heap and to stay in the cache while it is searched, which a whole-file
// buffer of megabytes does not. Reads, unlike a mapping, stay safe when the file shrinks
// meanwhile: the file just ends sooner.
static_assert(kGrepPieceBytes + 64 < platform::kArenaThresholdBytes);

class LineReader {
 public:
  enum class Step { Lines, End, Failed, TooLarge };

  LineReader(int fd, Buffer& window) : fd_(fd), w_(window) { w_.reserve(kGrepPieceBytes); }

  // The next whole lines; the last piece of a file may end without a line feed.
  Step next(std::string_view& lines) {
    const std::size_t rest = end_ - start_;
    if (rest && start_) std::memmove(w_.data.get(), w_.data.get() + start_, rest);
    start_ = 0;
    end_ = rest;
    for (;;) {
      while (!eof_ && end_ < w_.cap) {
        const ssize_t r = ::read(fd_, w_.data.get() + end_, w_.cap - end_);
        if (r > 0) {
          end_ += static_cast<std::size_t>(r);
          total_ += static_cast<std::uint64_t>(r);
          if (total_ > kMaxGrepFileBytes) return Step::TooLarge;  // grew past the limit meanwhile
        } else if (r == 0) {
          eof_ = true;
        } else if (errno != EINTR) {
          return Step::Failed;
        }
      }
      const char* d = w_.data.get();
      if (eof_) {
        if (end_ == 0) return Step::End;
        lines = std::string_view(d, end_);
        start_ = end_;
        return Step::Lines;
      }
      if (const void* nl = ::memrchr(d, '\n', end_)) {
        start_ = static_cast<std::size_t>(static_cast<const char*>(nl) - d) + 1;
        lines = std::string_view(d, start_);
        return Step::Lines;
      }
      w_.reserve(w_.cap * 2, end_);
    }
  }

  // The window's bytes; before the second piece they are the file's first bytes.
  std::string_view window() const { return {w_.data.get(), end_}; }

 private:
  int fd_;
  Buffer& w_;
  std::size_t start_ = 0, end_ = 0;
  std::uint64_t total_ = 0;
  bool eof_ = false;
};

// ---------------------------------------------------------------- listing

std::string lower_key(std::string_view name) {
  bool ascii = true;
  for (unsigned char c : name)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  std::string out;
  if (ascii) {
    out.assign(name);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- run_blocking

Result<std::string> run_blocking(const std::function<Result<std::string>()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return Err(fmt::format("background task failed: {}", e.what()));
  } catch (...) {
    return Err("background task failed");
  }
}

// ---------------------------------------------------------------- glob

Result<Glob> Glob::compile(std::string_view pattern) {
  std::vector<char32_t> p;
  code_points(pattern, p);
  auto fail = [](std::size_t pos, std::string_view msg) {
    return Err(fmt::format("Pattern syntax error near position {}: {}", pos, msg));
  };
  Glob g;
  const std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = p[i];
    if (c == '?') {
      g.tokens_.push_back({Token::Any});
      ++i;
    } else if (c == '*') {
      const std::size_t start = i;
      while (i < n && p[i] == '*') ++i;
      const std::size_t count = i - start;
      if (count > 2) return fail(start + 2, "wildcards are either regular `*` or recursive `**`");
      if (count == 1) {
        g.tokens_.push_back({Token::Seq});
        continue;
      }
      if (start > 0 && p[start - 1] != '/')
        return fail(start - 1, "recursive wildcards must form a single path component");
      if (i < n && p[i] != '/') return fail(i, "recursive wildcards must form a single path component");
      if (i < n) ++i;  // the separator belongs to the wildcard
      if (g.tokens_.empty() || g.tokens_.back().kind != Token::Recursive) g.tokens_.push_back({Token::Recursive});
    } else if (c == '[') {
      std::size_t j = i + 1;
      bool neg = false;
      if (j < n && p[j] == '!') neg = true, ++j;
      // The first member may be "]" itself.
      std::size_t close = j + 1;
      while (close < n && p[close] != ']') ++close;
      if (j >= n || close >= n) return fail(i, "invalid range pattern");
      Token t{Token::Class};
      t.negated = neg;
      for (std::size_t k = j; k < close;) {
        if (k + 2 < close && p[k + 1] == '-') {
          t.ranges.emplace_back(p[k], p[k + 2]);
          k += 3;
        } else {
          t.ranges.emplace_back(p[k], p[k]);
          ++k;
        }
      }
      g.tokens_.push_back(std::move(t));
      i = close + 1;
    } else {
      Token t{Token::Char};
      t.c = c;
      g.tokens_.push_back(std::move(t));
      ++i;
    }
  }
  return g;
}

bool Glob::matches(std::string_view name) const {
  thread_local std::vector<char32_t> s;
  thread_local std::vector<unsigned char> cur, next;
  code_points(name, s);
  const std::size_t n = s.size();
  cur.assign(n + 1, 0);
  next.assign(n + 1, 0);
  cur[0] = 1;
  for (std::size_t ti = 0; ti < tokens_.size(); ++ti) {
    const Token& t = tokens_[ti];
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    switch (t.kind) {
      case Token::Char:
        for (std::size_t q = 0; q < n; ++q)
          if (cur[q] && s[q] == t.c) next[q + 1] = 1, any = true;
        break;
      case Token::Any:
        for (std::size_t q = 0; q < n; ++q)
          if (cur[q]) next[q + 1] = 1, any = true;
        break;
      case Token::Class:
        for (std::size_t q = 0; q < n; ++q) {
          if (!cur[q]) continue;
          bool in = false;
          for (auto [lo, hi] : t.ranges)
            if (s[q] >= lo && s[q] <= hi) {
              in = true;
              break;
            }
          if (in != t.negated) next[q + 1] = 1, any = true;
        }
        break;
      case Token::Seq: {
        std::size_t q = 0;
        while (q <= n && !cur[q]) ++q;
        for (; q <= n; ++q) next[q] = 1, any = true;
        break;
      }
      case Token::Recursive: {
        const bool last = ti + 1 == tokens_.size();
        std::size_t q = 0;
        while (q <= n && !cur[q]) ++q;
        if (q <= n) next[q] = 1, any = true;
        // No component at all, or any run of whole components: an end right after a
        // separator (at the pattern's end, the whole rest).
        for (std::size_t r = q + 1; r <= n; ++r)
          if (cur[r] || last || s[r - 1] == '/') next[r] = 1;
        break;
      }
    }
    if (!any) return false;
    std::swap(cur, next);
  }
  return cur[n] != 0;
}

std::string_view entry_name(std::string_view path) {
  std::string_view p = wux::path::trim_trailing(path);
  const auto slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return path;
  return last;
}

// ---------------------------------------------------------------- walk

void walk(const std::string& root, std::size_t max_depth, const std::function<bool(const WalkEntry&)>& visit) {
  if (root.empty() || has_nul(root)) return;
  struct stat lst{};
  if (::lstat(root.c_str(), &lst) != 0) return;
  const bool link = S_ISLNK(lst.st_mode);
  bool descend = S_ISDIR(lst.st_mode);
  if (link) {
    struct stat st{};
    descend = ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (!visit(WalkEntry{root, entry_name(root), 0, S_ISDIR(lst.st_mode), S_ISREG(lst.st_mode), link})) return;
  if (!descend || max_depth == 0) return;

  struct Frame {
    std::string path;
    std::vector<DirItem> items;
    std::size_t next = 0;
    std::size_t depth = 0;  // depth of the items
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{root, {}, 0, 1});
  if (!read_dir(root, true, stack.back().items)) return;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.items.size()) {
      stack.pop_back();
      continue;
    }
    const DirItem& it = f.items[f.next++];
    std::string child = join(f.path, it.name);
    const std::size_t depth = f.depth;
    const bool is_dir = it.is_dir;
    if (!visit(WalkEntry{child, it.name, depth, it.is_dir, it.is_file, it.is_symlink})) return;
    if (is_dir && depth < max_depth) {
      Frame nf{std::move(child), {}, 0, depth + 1};
      if (read_dir(nf.path, false, nf.items)) stack.push_back(std::move(nf));
    }
  }
}

// ---------------------------------------------------------------- unicode classes

std::string unicode_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  const std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) {
        out += c;
        ++i;
        continue;
      }
      const char d = p[i + 1];
      if (d == 'Q') {  // literal text up to \E
        const auto e = p.find("\\E", i + 2);
        const std::size_t stop = e == std::string_view::npos ? n : e + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (d == 'p' || d == 'P' || d == 'x') {
        out.append(p.substr(i, 2));
        i += 2;
        if (i < n && p[i] == '{') {
          const auto e = p.find('}', i);
          const std::size_t stop = e == std::string_view::npos ? n : e + 1;
          out.append(p.substr(i, stop - i));
          i = stop;
        }
        continue;
      }
      std::string rep;
      switch (d) {
        case 'd':
          rep = R"(\p{Nd})";
          break;
        case 'D':
          rep = R"(\P{Nd})";
          break;
        case 'w':
          rep = in_class ? std::string(kWordClass) : "[" + std::string(kWordClass) + "]";
          break;
        case 's':
          rep = in_class ? std::string(kSpaceClass) : "[" + std::string(kSpaceClass) + "]";
          break;
        case 'W':
          // A negated set cannot join a bracket; inside brackets it stays ASCII.
          rep = in_class ? R"(\W)" : "[^" + std::string(kWordClass) + "]";
          break;
        case 'S':
          rep = in_class ? R"(\S)" : "[^" + std::string(kSpaceClass) + "]";
          break;
        default:
          rep = std::string(p.substr(i, 2));
      }
      out += rep;
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < n && p[i] == '^') out += p[i++];
      if (i < n && p[i] == ']') out += p[i++];
      continue;
    }
    if (in_class && c == '[' && i + 1 < n && p[i + 1] == ':') {
      const auto e = p.find(":]", i + 2);
      const std::size_t stop = e == std::string_view::npos ? i + 1 : e + 2;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------- grep

Result<std::string> grep_files(std::string_view pattern, const std::string& path,
                               const std::optional<std::string>& include, bool case_insensitive) {
  RE2::Options opt;
  opt.set_log_errors(false);
  opt.set_case_sensitive(!case_insensitive);
  // RE2 serves every pattern whose meaning it can express; ICU the rest.
  bool use_icu = utf8::valid(pattern) && needs_icu(pattern);
  std::string re2_pattern;
  if (!use_icu) {
    // The pattern as written decides validity and words the fault.
    RE2 check(re2::StringPiece(pattern.data(), pattern.size()), opt);
    if (!check.ok() && pattern.find("(?<") != std::string_view::npos) {
      // RE2 spells a named group `(?P<name>`; the dialect also takes `(?<name>`.
      std::string spelled = respell_named_groups(pattern);
      if (RE2(spelled, opt).ok()) re2_pattern = std::move(spelled);
    }
    if (!check.ok() && re2_pattern.empty()) {
      use_icu = check.error_code() == RE2::ErrorRepeatSize && utf8::valid(pattern);
      if (!use_icu) return Err("Invalid pattern: " + describe_regex_error(check, pattern, opt.max_mem()));
    }
  }
  if (re2_pattern.empty()) re2_pattern = pattern;
  std::unique_ptr<IcuRegex> icu;
  std::unique_ptr<RE2> line_re, buffer_re;
  if (use_icu) {
    auto c = IcuRegex::compile(pattern, case_insensitive, opt.max_mem());
    if (!c) return Err("Invalid pattern: " + c.error());
    icu = std::move(*c);
  } else {
    const std::string rewritten = unicode_classes(re2_pattern);
    line_re = std::make_unique<RE2>(rewritten, opt);
    if (!line_re->ok()) return Err("Invalid pattern: " + describe_regex_error(*line_re, rewritten, opt.max_mem()));
  }
  // Text anchors and inline flags behave differently over a whole text, so such
  // patterns are tested line by line only.
  if (line_re && pattern.find("\\A") == std::string_view::npos && pattern.find("\\z") == std::string_view::npos &&
      pattern.find("(?") == std::string_view::npos) {
    const std::string rewritten = unicode_classes(re2_pattern);
    buffer_re = std::make_unique<RE2>("(?m)" + rewritten, opt);
    if (!buffer_re->ok()) buffer_re.reset();
  }

  std::optional<Glob> glob;
  if (include) {
    auto g = Glob::compile(*include);
    if (!g) return Err("Invalid glob: " + g.error());
    glob = std::move(*g);
  }

  std::vector<std::string> hits;
  Searcher searcher{line_re.get(), icu.get(), buffer_re.get(), hits, {}};
  Buffer window, whole;
  // Plain UTF-8 is searched as it is read, piece by piece. Anything else needs the whole
  // file at once: a NUL near the start or a byte that is not UTF-8 hands it to the
  // decoder, and an escape may begin seven-bit ISO-2022-JP. The hits of the pieces before
  // are dropped then, and the file is read again whole. Once the hit list is full the rest
  // of the file is still read, since a later byte can still make the file a decoded one.
  auto search_file = [&](const WalkEntry& e) {
    Fd f;
    if (!open_small_file(e.path, f)) return true;
    const std::size_t mark = hits.size();
    searcher.start_file();
    LineReader reader(f.fd, window);
    std::size_t lines_before = 0;
    bool full = false, first = true, plain = true;
    for (std::string_view lines;; first = false) {
      const auto step = reader.next(lines);
      if (step == LineReader::Step::End) break;
      if (step != LineReader::Step::Lines) {
        hits.resize(mark);
        return true;
      }
      const std::string_view head = reader.window().substr(0, kNulProbeBytes);
      if ((first && std::memchr(head.data(), 0, head.size()) != nullptr) || !utf8::valid(lines) ||
          std::memchr(lines.data(), 0x1B, lines.size()) != nullptr) {
        plain = false;
        break;
      }
      if (full) continue;
      full = !searcher.search(lines, e.path, lines_before);
      lines_before += count_lines(lines);
    }
    if (plain) return !full;

    hits.resize(mark);
    searcher.start_file();
    auto bytes = read_whole(f.fd, whole);
    if (!bytes) return true;
    const std::string_view probe = bytes->substr(0, kNulProbeBytes);
    std::string decoded;
    std::string_view text = *bytes;
    if (std::memchr(probe.data(), 0, probe.size()) != nullptr || !utf8::valid(*bytes)) {
      auto d = text_extract::encoding::decode_text(text_of(e.path), *bytes);
      if (!d) return true;
      decoded = std::move(*d);
      text = decoded;
    } else if (auto jis = text_extract::encoding::seven_bit_iso_2022_jp(text_of(e.path), *bytes)) {
      // Seven-bit ISO-2022-JP is valid UTF-8 too; it is searched as the text it stands for,
      // as read_file_text shows it.
      decoded = std::move(*jis);
      text = decoded;
    }
    return searcher.search(text, e.path);
  };
  walk(path, static_cast<std::size_t>(-1), [&](const WalkEntry& e) {
    if (!e.is_file) return true;
    if (glob && !(utf8::valid(e.name) ? glob->matches(e.name) : glob->matches(utf8::lossy(e.name)))) return true;
    return search_file(e);
  });

  std::string out;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i) out += '\n';
    out += hits[i];
  }
  return out;
}

// ---------------------------------------------------------------- glob_files

Result<std::string> glob_files(std::string_view pattern, const std::string& path) {
  auto g = Glob::compile(pattern);
  if (!g) return Err("Invalid pattern: " + g.error());
  std::string out;
  std::size_t count = 0;
  walk(path, kGlobDepth, [&](const WalkEntry& e) {
    const bool ok = utf8::valid(e.name);
    if (!(ok ? g->matches(e.name) : g->matches(utf8::lossy(e.name)))) return true;
    if (count++) out += '\n';
    out += text_of(e.path);
    return count < kMaxHits;
  });
  return out;
}

// ---------------------------------------------------------------- list_dir

Result<std::string> list_dir(const std::string& path) {
  if (has_nul(path)) return Err(fmt::format("{}: {}", path, platform::kNulByteText));
  DIR* d = ::opendir(path.c_str());
  if (!d) return Err(fmt::format("{}: {}", path, last_os_error()));
  struct Entry {
    std::string name, key;
    bool is_dir;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const char* nm = e->d_name;
    if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
    Entry en{text_of(nm), {}, false, 0};
    struct stat st{};
    if (::fstatat(dfd, nm, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      en.is_dir = S_ISDIR(st.st_mode);
      en.size = static_cast<std::uint64_t>(st.st_size);
    }
    en.key = lower_key(en.name);
    entries.push_back(std::move(en));
  }
  ::closedir(d);
  if (entries.empty()) return fmt::format("{} is empty", path);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    const Entry& e = entries[i];
    if (e.is_dir)
      out += fmt::format("dir  {:>12}  {}/", "-", e.name);
    else
      out += fmt::format("file {:>12}  {}", e.size, e.name);
  }
  return out;
}

// ---------------------------------------------------------------- open

Result<std::string> open_target(const std::string& target, const std::optional<std::string>& application) {
  auto failed = [&](const std::string& why) { return Err(fmt::format("Failed to open {}: {}", target, why)); };
  bool url = false;
  for (std::string_view prefix : {"http://", "https://", "mailto:", "file://"})
    if (std::string_view(target).starts_with(prefix)) url = true;
  if (has_nul(target) || (application && has_nul(*application))) return failed(platform::kNulByteText);
  if (!url && !application) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return failed(last_os_error());
  }
  if (auto r = platform::opener::open(target, application); !r) return failed(r.error());
  return "Opened " + target;
}

}  // namespace wux::agent_tools
