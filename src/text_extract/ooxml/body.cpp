/*
 * Turns one XML part of an Office document into plain text in a single forward pass. to_text reads
 * events from the XML reader and hands opening tags to Walker::start, which records formatting and
 * writes marks such as line breaks. Characters inside "t" elements go to push_run_text, which
 * applies that formatting as it appends to the output. Equations are taken off the event stream
 * whole by collect_math. List labels come from the Numbering passed in, whose counters advance as
 * labels are made, so paragraphs must be visited in document order.
 */
#include "src/text_extract/ooxml/body.h"

#include <unicode/ustring.h>

#include <cstring>
#include <vector>

#include "base/huge_pages.h"
#include "base/utf8.h"
#include "src/text_extract/ooxml/math.h"
#include "src/text_extract/ooxml/package.h"
#include "src/text_extract/symbol_font.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::ooxml::body {
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Takes one leading '+' and any number of leading zeros; an empty string, a lone '+' or a
// character that is no hex digit gives no value. "F0B7" gives 0xF0B7.
std::optional<std::uint32_t> parse_hex_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = v * 16 + d;
    // Tested after each digit, so v is at most 0xFFFFFFFF before the next step and v * 16 + d
    // cannot overflow 64 bits.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  auto v = numbering::parse_signed(s);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// Full, locale-independent upper-case mapping of one character ("ß" gives "SS").
void append_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
    return;
  }
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  int32_t m = u_strToUpper(dst, 8, src, n, "", &err);
  // When ICU reports an error or the result does not fit, the character is kept as it was rather
  // than lost.
  if (U_FAILURE(err) || m > 8) {
    utf8::append(out, c);
    return;
  }
  for (int32_t i = 0; i < m;) {
    UChar32 u;
    U16_NEXT(dst, i, m, u);
    utf8::append(out, static_cast<char32_t>(u));
  }
}

// Elements whose content must not reach the output: deleted or moved-away text, field
// instructions, the old properties kept by change tracking (which would overwrite the current
// ones), and "Fallback", which repeats content already given in another form. "tabs" holds tab
// stop definitions, whose "tab" children would otherwise be written as tab characters.
bool is_skipped_subtree(std::string_view name) {
  return name == "pic" || name == "object" || name == "del" || name == "delText" || name == "moveFrom" ||
         name == "instrText" || name == "pPrChange" || name == "rPrChange" || name == "tabs" ||
         name == "Fallback";
}

}  // namespace

bool is_symbol_font(std::string_view name) {
  while (!name.empty() && ascii_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && ascii_space(name.back())) name.remove_suffix(1);
  if (name.size() != 6) return false;
  static constexpr std::string_view kSymbol = "symbol";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSymbol[i]) return false;
  }
  return true;
}

// Symbol fonts are addressed either directly (0x20..0xFF) or through the private range
// 0xF020..0xF0FF, so 0xF0B7 and 0xB7 give the same character. Without a symbol font the private
// range has no known meaning and gives nothing, as do surrogates and values above 0x10FFFF, which
// are not characters.
std::optional<char32_t> symbol_char(std::uint32_t code, bool symbol) {
  if (!symbol) {
    if (code >= 0xF020 && code <= 0xF0FF) return std::nullopt;
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(code);
  }
  if (code >= 0xF020 && code <= 0xF0FF) code -= 0xF000;
  if (code < 0x20 || code > 0xFF) return std::nullopt;
  return symbol_font_char(static_cast<std::uint8_t>(code));
}

// The element's mere presence switches the property on; only the three values below switch it off,
// and other values count as on.
bool toggle_on(const xml::Tag& tag) {
  auto v = attr(tag, "val");
  if (!v) return true;
  return !(*v == "0" || *v == "off" || *v == "false");
}

void Walker::close_script() {
  if (open_script) {
    out.push_back(')');
    open_script = 0;
  }
}

// `empty` marks a self-closing tag. No end event follows it, so it must not set any state that an
// end tag is expected to undo: skip_depth, in_text, cell_depth and in_ppr change only for
// non-empty tags.
void Walker::start(const xml::Tag& tag, bool empty) {
  if (skip_depth > 0) {
    if (!empty) ++skip_depth;
    return;
  }
  const std::string_view name = tag.local_name();
  if (name == "p") {
    style_id.reset();
    num_id.reset();
    has_ilvl = false;
  } else if (name == "r") {
    // Formatting belongs to one run and is cleared here. open_script stays, so neighbouring runs
    // with the same mark share one bracket: superscript "1" and "2" after "x" give "x^(12)".
    script = 0;
    hidden = false;
    caps = false;
    symbol_font = false;
  } else if (name == "t") {
    if (!empty) in_text = true;
  } else if (name == "br" || name == "cr") {
    close_script();
    out.push_back('\n');
  } else if (name == "tab") {
    close_script();
    out.push_back('\t');
  } else if (name == "noBreakHyphen") {
    out.push_back('-');
  } else if (name == "sym") {
    // Symbols are appended directly, not through push_run_text, so hidden runs have to be checked
    // here as well.
    if (hidden) return;
    auto ch = attr(tag, "char");
    auto code = ch ? parse_hex_u32(*ch) : std::nullopt;
    if (!code) return;
    auto font = attr(tag, "font");
    if (auto c = symbol_char(*code, font && is_symbol_font(*font))) utf8::append(out, *c);
  } else if (name == "tc") {
    // A count rather than a flag, because a cell can hold a table with cells of its own.
    if (!empty) ++cell_depth;
  } else if (name == "pPr") {
    // While this is set, run property tags are not looked at, so the formatting of the paragraph
    // mark does not leak into runs.
    if (!empty) in_ppr = true;
  } else if (name == "pic") {
    out += "[image]";
  } else if (name == "imagedata") {
    out += "[image]";
  } else if (name == "object") {
    out += "[embedded object]";
  } else if (in_ppr) {
    if (name == "pStyle") {
      style_id = attr(tag, "val");
    } else if (name == "numId") {
      // An own numId without a value names no instance: it switches the style's list off.
      num_id = attr(tag, "val").value_or(std::string());
    } else if (name == "ilvl") {
      auto v = attr(tag, "val");
      auto n = v ? numbering::parse_u8(*v) : std::nullopt;
      // A missing or unreadable level counts as not given, which lets place_label fall back to the
      // style's level.
      has_ilvl = n.has_value();
      ilvl = n.value_or(0);
    }
  } else {
    if (name == "caps") {
      caps = toggle_on(tag);
    } else if (name == "vanish") {
      hidden = toggle_on(tag);
    } else if (name == "vertAlign") {
      auto v = attr(tag, "val");
      script = v && *v == "superscript" ? '^' : v && *v == "subscript" ? '_' : 0;
    } else if (name == "rPr") {
      // Slides carry these as attributes of "rPr" itself: cap="all" for capitals, and a signed
      // baseline where 30000 means superscript and -25000 subscript.
      if (auto cap = attr(tag, "cap"); cap && *cap == "all") caps = true;
      auto b = attr(tag, "baseline");
      if (auto n = b ? parse_i32(*b) : std::nullopt) {
        if (*n > 0) script = '^';
        else if (*n < 0) script = '_';
      }
    } else if (name == "rFonts") {
      auto f = attr(tag, "ascii");
      if (!f) f = attr(tag, "hAnsi");
      symbol_font = f && is_symbol_font(*f);
    } else if (name == "latin") {
      auto f = attr(tag, "typeface");
      symbol_font = f && is_symbol_font(*f);
    }
  }
  // Comes after the branches above so that "pic" and "object" write their marker before their
  // content is skipped. The depth starts at 1 for the element itself, whose own end tag brings it
  // back to 0.
  if (!empty && is_skipped_subtree(name)) skip_depth = 1;
}

void Walker::push_run_text(std::string_view text) {
  if (text.empty() || hidden) return;
  // Brackets change only when the mark does, and only once there is visible text to write, so an
  // empty or hidden run opens none. Going from '^' to '_' writes ")" and then "_(".
  if (script != open_script) {
    if (open_script) out.push_back(')');
    if (script) {
      out.push_back(script);
      out.push_back('(');
    }
    open_script = script;
  }
  // Without Symbol mapping or capitals only U+00A0 (a space) and U+F020..U+F0FF (dropped)
  // change; spans of other well-formed characters are copied as they are.
  if (!symbol_font && !caps) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Bytes from `run` up to `i` are known to need no change but are not yet copied; they are
    // appended in one piece when something has to change or the text ends.
    std::size_t run = 0, i = 0;
    while (i < n) {
      while (i + 8 <= n) {
        std::uint64_t w8;
        std::memcpy(&w8, p + i, 8);
        // A byte with its top bit set is not ASCII. Eight clean bytes are passed at once;
        // otherwise the code below steps to the byte in question.
        if (w8 & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i >= n) break;
      const unsigned char b = p[i];
      if (b < 0x80) {
        ++i;
        continue;
      }
      std::size_t bad = 0;
      const std::size_t len = utf8::quick_sequence_length(text, i, bad);
      // U+00A0 is C2 A0; U+F020..U+F0FF are EF 80 A0 to EF 83 BF.
      const bool nbsp = len == 2 && b == 0xC2 && p[i + 1] == 0xA0;
      const bool dropped =
          len == 3 && b == 0xEF && (p[i + 1] == 0x80 ? p[i + 2] >= 0xA0 : p[i + 1] >= 0x81 && p[i + 1] <= 0x83);
      if (len && !nbsp && !dropped) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      // Also reached when the length is 0, so next_code_point decides what such bytes become. It
      // moves `i` on, and the next span starts behind the character.
      char32_t c = next_code_point(text, i);
      if (c == 0xA0) out.push_back(' ');
      else if (c < 0xF020 || c > 0xF0FF) utf8::append(out, c);
      run = i;
    }
    out.append(text.data() + run, n - run);
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (symbol_font && c >= 0xF020 && c <= 0xF0FF) c -= 0xF000;
    if (symbol_font && c >= 0x20 && c <= 0xFF) {
      if (auto s = symbol_font_char(static_cast<std::uint8_t>(c))) utf8::append(out, *s);
      // Symbol characters end here whether or not the table has a match: one without a match is
      // dropped, and capitals are not applied to mapped ones.
      continue;
    }
    if (!symbol_font) {
      if (c >= 0xF020 && c <= 0xF0FF) continue;
      if (c == 0xA0) c = ' ';
    }
    if (caps) append_upper(out, c);
    else utf8::append(out, c);
  }
}

namespace {

// Collects one equation from its "oMath" start tag to the matching end tag.
Result<std::string> collect_math(xml::Reader& reader, const xml::Tag& root) {
  // The stack holds the open elements, root first. A node is moved into its parent's children when
  // its end tag arrives, so the equation is complete when the root's own end empties the stack.
  std::vector<math::Node> stack;
  stack.push_back(math::node_from(root));
  std::size_t dropped = 0;  // open elements below the depth limit
  for (;;) {
    auto ev = reader.next();
    if (!ev) return Err(malformed_xml(ev.error()));
    switch (ev->kind) {
      case xml::Kind::Start:
        // Below the limit elements are only counted, so that their end tags can be paired off
        // without popping a kept node. With 64 nodes open, a further start tag makes `dropped` 1
        // and its end tag makes it 0 again.
        if (dropped > 0 || stack.size() >= math::kMaxDepth) ++dropped;
        else stack.push_back(math::node_from(ev->tag));
        break;
      case xml::Kind::Empty:
        if (dropped == 0 && stack.size() < math::kMaxDepth) stack.back().children.push_back(math::node_from(ev->tag));
        break;
      case xml::Kind::End: {
        if (dropped > 0) {
          --dropped;
          break;
        }
        math::Node done = std::move(stack.back());
        stack.pop_back();
        if (stack.empty()) return math::render(done);
        stack.back().children.push_back(std::move(done));
        break;
      }
      case xml::Kind::Text:
        if (dropped == 0) stack.back().text.append(ev->text);
        break;
      case xml::Kind::Ref:
        if (dropped == 0) push_ref(stack.back().text, ev->text);
        break;
      case xml::Kind::Eof: return Err("unterminated math element");
      default: break;
    }
  }
}

// Runs at the end of the paragraph properties, when style, instance and level are all known and no
// run text is written yet. The paragraph's own numId wins over the style's link, and its own level
// over the linked one. Call it once per paragraph, since next_label advances the counter.
void place_label(Walker& w) {
  auto style = std::move(w.style_id);
  auto num = std::move(w.num_id);
  w.style_id.reset();
  w.num_id.reset();
  std::string instance;
  std::uint8_t level = 0;
  if (num) {
    instance = std::move(*num);
    level = w.has_ilvl ? w.ilvl : 0;
  } else if (style) {
    auto link = w.numbering->style_links.find(*style);
    if (link == w.numbering->style_links.end()) return;
    instance = link->second.num_id;
    level = w.has_ilvl ? w.ilvl : link->second.level;
  } else {
    return;
  }
  if (auto label = w.numbering->next_label(instance, level)) {
    w.out += *label;
    w.out.push_back(' ');
  }
}

}  // namespace

Result<std::string> to_text(std::string_view part, numbering::Numbering* numbering) {
  Walker w;
  w.numbering = numbering;
  // Text is mostly shorter than its markup; untouched pages of the reservation cost nothing.
  w.out.reserve(part.size());
  advise_huge_pages(w.out);
  xml::Reader reader(part);
  for (;;) {
    auto ev = reader.next();
    if (!ev) return Err(malformed_xml(ev.error()));
    switch (ev->kind) {
      case xml::Kind::Start:
        // Math has its own "r" and "t" elements with the same local names as text runs. Taking the
        // whole equation here keeps them away from the Walker.
        if (w.skip_depth == 0 && ev->tag.local_name() == "oMath") {
          auto eq = collect_math(reader, ev->tag);
          WUX_TRY(eq);
          w.out += *eq;
        } else {
          w.start(ev->tag, false);
        }
        break;
      case xml::Kind::Empty: w.start(ev->tag, true); break;
      case xml::Kind::End: {
        // End tags inside a skipped subtree, its own included, only count the depth down and have
        // no other effect.
        if (w.skip_depth > 0) {
          --w.skip_depth;
          break;
        }
        std::string_view name = xml::local_name(ev->name);
        if (name == "p") {
          // The closing bracket has to come before the separator, or it would land on the next
          // line.
          w.close_script();
          w.out.push_back(w.cell_depth > 0 ? ' ' : '\n');
        } else if (name == "t") {
          w.in_text = false;
        } else if (name == "pPr") {
          w.in_ppr = false;
          if (w.numbering) place_label(w);
        } else if (name == "tr") {
          // Each cell ends with a tab, so the last one is removed: cells "a" and "b" build up
          // "a\tb\t" and end as "a\tb\n".
          if (!w.out.empty() && w.out.back() == '\t') w.out.pop_back();
          w.out.push_back('\n');
        } else if (name == "tc") {
          while (!w.out.empty() && w.out.back() == ' ') w.out.pop_back();
          w.out.push_back('\t');
          if (w.cell_depth > 0) --w.cell_depth;
        }
        break;
      }
      case xml::Kind::Text:
        if (w.in_text && w.skip_depth == 0) w.push_run_text(ev->text);
        break;
      case xml::Kind::Ref:
        if (w.in_text && w.skip_depth == 0) {
          // A reference such as &amp; arrives as an event of its own. It is resolved first and
          // then treated as run text, so it gets the same script and capital handling.
          std::string c;
          push_ref(c, ev->text);
          w.push_run_text(c);
        }
        break;
      case xml::Kind::Eof: return std::move(w.out);
      default: break;
    }
  }
}

}  // namespace wux::text_extract::ooxml::body
