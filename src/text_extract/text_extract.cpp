/*
 * Trims, tidies, joins and caps UTF-8 text, and words the messages given instead of text for files
 * that cannot be read as such. The trims rest on one decoder and one white space test; the
 * section, tidy and unique-line functions rest on the trims. Malformed bytes decode to U+FFFD,
 * which is not white space, so trimming stops at them and keeps them. No state is kept between
 * calls.
 */
#include "src/text_extract/text_extract.h"

#include <cstring>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/utf8.h"

namespace wux::text_extract {

// Begins with a line feed so that it stands on its own line after the cut text.
const std::string_view kTruncationNotice =
    "\n[... text truncated: the document is too large to extract in full ...]";

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Decodes the character at i and moves i past it; i must be below s.size(). A malformed sequence
// gives U+FFFD and always moves i by at least one byte, so loops over it end.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  // The range for the second byte only. The narrower limits below refuse overlong forms (E0 80, F0
  // 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      i += k;
      return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      // Skips only the bytes that fitted, and the one that did not is read again as a start: E2 82
      // 41 gives U+FFFD, then 'A'.
      i += k;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += need + 1;
  return cp;
}

std::string_view trim_ws_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

namespace {
// Start of the trailing white space of s.
std::size_t trailing_ws_start(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (last == ' ' || (last >= 0x09 && last <= 0x0D)) {
        --end;
        continue;
      }
      break;
    }
    // Step back over one multi-byte character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The step back is only a guess at where the character starts; it counts only if decoding from
    // there ends exactly at end.
    std::size_t j = start;
    char32_t c = next_code_point(s, j);
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return end;
}
}  // namespace

std::string_view trim_ws_end(std::string_view s) { return s.substr(0, trailing_ws_start(s)); }

std::string_view trim_ws(std::string_view s) { return trim_ws_start(trim_ws_end(s)); }

std::string cap_text(std::string text) {
  if (text.size() <= kDocumentTextLimit) return text;
  // text[cut] is the first byte dropped. While it is a continuation byte the cut moves back, so a
  // character across the limit goes whole. The notice comes on top, so the result can exceed the
  // limit by its length.
  std::size_t cut = kDocumentTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append(kTruncationNotice);
  return text;
}

// title and body must not point into out, which is resized and may reallocate here. A body of
// white space alone adds nothing, not even the heading.
void append_section(std::string& out, std::string_view title, std::string_view body) {
  body = trim_ws(body);
  if (body.empty()) return;
  out.resize(trailing_ws_start(out));
  out += "\n\n--- ";
  out += title;
  out += " ---\n";
  out += body;
}

namespace {
// Calls f(line) for each line: split at LF, a CR before the LF belongs to the break,
// no line after a final LF.
template <class F>
void for_each_line(std::string_view text, F f) {
  // "a\r\n\nb" gives "a", "" and "b"; a CR at the end of an unbroken last line stays in it.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      f(text.substr(pos));
      return;
    }
    std::size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    f(text.substr(pos, end - pos));
    pos = nl + 1;
  }
}
}  // namespace

std::string tidy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int blanks = 0;
  for_each_line(text, [&](std::string_view line) {
    line = trim_ws_end(line);
    if (!line.empty()) {
      out += line;
      out += '\n';
      blanks = 0;
    } else {
      ++blanks;
      // "a", three blank lines and "b" keep two of the blank lines.
      if (blanks <= 2) out += '\n';
    }
  });
  return std::string(trim_ws(out));
}

// Gives what tidy gives, without a second buffer.
void tidy_in_place(std::string& text) {
  // Leading white space would be trimmed at the end with the blank lines it spans, so the
  // lines start at the first other character; each line's result is no longer than the
  // line and its break, so it is written over bytes already read.
  const std::size_t start = text.size() - trim_ws_start(text).size();
  char* const d = text.data();
  const std::size_t n = text.size();
  // r reads and w writes, with w never beyond r at the start of a line.
  std::size_t r = start, w = 0;
  int blanks = 0;
  while (r < n) {
    const void* hit = std::memchr(d + r, '\n', n - r);
    const std::size_t nl = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - d) : n;
    std::size_t end = nl;
    if (hit && end > r && d[end - 1] == '\r') --end;
    // A line that ends in an ASCII character other than white space keeps its end.
    const auto last = end > r ? static_cast<unsigned char>(d[end - 1]) : 0;
    const std::size_t len = last > 0x20 && last < 0x80 ? end - r : trim_ws_end(std::string_view(d + r, end - r)).size();
    if (len) {
      // The two ranges can overlap, so memcpy would not do.
      if (w != r) std::memmove(d + w, d + r, len);
      w += len;
      blanks = 0;
      // A last line without a break gets none: the final trim would take it away.
      if (hit) d[w++] = '\n';
    } else if (++blanks <= 2 && hit) {
      d[w++] = '\n';
    }
    // After a last line without a break this is n + 1, which ends the loop.
    r = nl + 1;
  }
  text.resize(w);
  text.resize(trim_ws_end(text).size());
}

std::string unique_lines(std::string_view text) {
  std::string out;
  // The views point into text, not into out, whose buffer moves as it grows. Lines are compared
  // trimmed, and the first of equal ones keeps its place.
  std::unordered_set<std::string_view> seen;
  for_each_line(text, [&](std::string_view line) {
    line = trim_ws(line);
    if (line.empty() || !seen.insert(line).second) return;
    if (!out.empty()) out += '\n';
    out += line;
  });
  return out;
}

namespace {
// The last component of a path when it is an ordinary name.
std::string_view file_name(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Takes off only the dot, so the next round strips the slash: "/a/b/." becomes "/a/b/", then
    // "/a/b".
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  return name;
}
}  // namespace

std::string binary_file_message(std::string_view path) {
  std::string_view name = file_name(path);
  std::string ext;
  std::size_t dot = name.rfind('.');
  // ".profile" and "name." have no extension; "a.tar.gz" has "gz".
  if (dot != std::string_view::npos && dot != 0 && dot + 1 < name.size()) {
    std::string_view e = name.substr(dot + 1);
    // An extension that is not valid UTF-8 stays out of the message, which then says "unknown
    // type".
    if (utf8::valid(e))
      for (char c : e) ext += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string label = ext.empty() ? std::string("unknown type") : "." + ext;
  if (ext == "7z" || ext == "gz" || ext == "zip" || ext == "rar" || ext == "tar")
    return fmt::format("Binary archive ({}), not a text file. Extract it with Bash first, then Read the files inside.",
                       label);
  return fmt::format(
      "Binary file ({}), not a text file. Convert it to text with Bash first (or ask the user for a text/PDF version), "
      "then Read the result.",
      label);
}

std::string legacy_office_message(std::string_view kind, std::string_view modern_extension) {
  return fmt::format(
      "This is a legacy {}; its text cannot be extracted directly. Ask the user to save it as {} or PDF, then Read that "
      "file.",
      kind, modern_extension);
}

}  // namespace wux::text_extract
