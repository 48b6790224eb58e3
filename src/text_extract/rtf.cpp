/*
 * Walks the source byte by byte in run, which sends control words through a hashed word table to
 * control_word and passes text on to a sink. ASCII text is written at once, while bytes above
 * ASCII and hex escapes gather in pending_ until flush decodes them with the font and code page
 * then in force. That is why a step that writes output, changes the font or leaves a group calls
 * flush first. Two sinks share one script_open_ flag and one set of decoders: body text goes to
 * text_, footnote text to notes_, and the two are joined at the end.
 */
#include "src/text_extract/rtf.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.h"
#include "src/text_extract/encoding.h"
#include "src/text_extract/symbol_font.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::rtf {
namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares in ASCII lower case after trimming, so " SYMBOL " matches and "Symbol MT" does not. The
// length test must come first, as the loop reads exactly six characters.
bool is_symbol_name_text(std::string_view name) {
  name = trim_ws(name);
  if (name.size() != 6) return false;
  constexpr std::string_view kSymbol = "symbol";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSymbol[i]) return false;
  }
  return true;
}

// Works the answer out once and keeps it in the mutable field. Code that changes the name must set
// symbol back to -1, as run does while it reads the font table.
bool is_symbol_name(const Font& f) {
  if (f.symbol < 0) f.symbol = is_symbol_name_text(f.name) ? 1 : 0;
  return f.symbol == 1;
}

// Gives the code page for a font's charset number, for example 204 gives 1251. Numbers not listed,
// 0 and 1 among them, give nothing, and flush then stays with the document's own code page.
std::optional<std::uint32_t> charset_code_page(std::int32_t charset) {
  switch (charset) {
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 255: return 437;
    default: return std::nullopt;
  }
}

// What a control word does; the words not listed do nothing.
enum class Word : std::uint8_t {
  Other, Footnote, FontTable, Dropped, KeptUnderStar, Break, Tab, Row, U, Uc, AnsiCodePage, Font, FontCharset,
  Hidden, Deleted, Super, Sub, NoSuperSub, Plain, Special,
};

struct WordEntry {
  std::string_view name;
  Word word;
  char16_t ch = 0;  // the character of a Special
};

constexpr WordEntry kWords[] = {
    {"footnote", Word::Footnote}, {"fonttbl", Word::FontTable},
    // Destinations whose text is never shown.
    {"colortbl", Word::Dropped}, {"stylesheet", Word::Dropped}, {"info", Word::Dropped}, {"pict", Word::Dropped},
    {"themedata", Word::Dropped}, {"colorschememapping", Word::Dropped}, {"datastore", Word::Dropped},
    {"latentstyles", Word::Dropped}, {"listtable", Word::Dropped}, {"listoverridetable", Word::Dropped},
    {"rsidtbl", Word::Dropped}, {"generator", Word::Dropped}, {"xmlnstbl", Word::Dropped}, {"filetbl", Word::Dropped},
    {"revtbl", Word::Dropped}, {"header", Word::Dropped}, {"headerl", Word::Dropped}, {"headerr", Word::Dropped},
    {"headerf", Word::Dropped}, {"footer", Word::Dropped}, {"footerl", Word::Dropped}, {"footerr", Word::Dropped},
    {"footerf", Word::Dropped}, {"fldinst", Word::Dropped}, {"nonshppict", Word::Dropped}, {"objdata", Word::Dropped},
    {"objclass", Word::Dropped}, {"annotation", Word::Dropped}, {"atnid", Word::Dropped}, {"atnauthor", Word::Dropped},
    {"atndate", Word::Dropped}, {"atnref", Word::Dropped}, {"template", Word::Dropped}, {"ftnsep", Word::Dropped},
    {"ftnsepc", Word::Dropped}, {"aftnsep", Word::Dropped}, {"aftnsepc", Word::Dropped}, {"docvar", Word::Dropped},
    {"userprops", Word::Dropped}, {"bkmkstart", Word::Dropped}, {"bkmkend", Word::Dropped},
    {"pgdsctbl", Word::Dropped}, {"mmathPr", Word::Dropped},
    // Starred destinations whose text is shown.
    {"pntext", Word::KeptUnderStar}, {"shptxt", Word::KeptUnderStar}, {"fldrslt", Word::KeptUnderStar},
    {"listtext", Word::KeptUnderStar},
    {"par", Word::Break}, {"line", Word::Break}, {"sect", Word::Break}, {"page", Word::Break},
    {"tab", Word::Tab}, {"cell", Word::Tab}, {"nestcell", Word::Tab}, {"row", Word::Row}, {"nestrow", Word::Row},
    {"u", Word::U}, {"uc", Word::Uc}, {"ansicpg", Word::AnsiCodePage}, {"f", Word::Font},
    {"fcharset", Word::FontCharset}, {"v", Word::Hidden}, {"deleted", Word::Deleted}, {"super", Word::Super},
    {"sub", Word::Sub}, {"nosupersub", Word::NoSuperSub}, {"plain", Word::Plain},
    {"emdash", Word::Special, 0x2014}, {"endash", Word::Special, 0x2013}, {"bullet", Word::Special, 0x2022},
    {"lquote", Word::Special, 0x2018}, {"rquote", Word::Special, 0x2019}, {"ldblquote", Word::Special, 0x201C},
    {"rdblquote", Word::Special, 0x201D}, {"emspace", Word::Special, u' '}, {"enspace", Word::Special, u' '},
    {"qmspace", Word::Special, u' '},
};

// An open-addressed table of the words: a document has millions of control words.
class WordTable {
 public:
  WordTable() {
    for (const auto& e : kWords) {
      // Linear probing: a word whose slot is taken moves to the next free one, wrapping from 255
      // to 0. The slots point into kWords, which is static and so outlives the table.
      std::size_t i = hash(e.name);
      while (slots_[i]) i = (i + 1) & kMask;
      slots_[i] = &e;
    }
  }
  const WordEntry* find(std::string_view w) const {
    // The longest listed word, colorschememapping, has 18 letters, so a longer name cannot match
    // and need not be hashed. Adding a longer word to kWords means raising kLongest, or it would
    // not be found.
    if (w.size() > kLongest) return nullptr;
    // The search for an unlisted word ends only at an empty slot, so the table must never be full.
    // An empty slot answers null, which control_word treats as Other.
    for (std::size_t i = hash(w);; i = (i + 1) & kMask) {
      const WordEntry* e = slots_[i];
      if (!e || e->name == w) return e;
    }
  }

 private:
  // The size must stay a power of two, because kMask wraps the index with a bitwise and.
  static constexpr std::size_t kSize = 256, kMask = kSize - 1, kLongest = 18;
  static std::size_t hash(std::string_view w) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : w) h = (h ^ c) * 16777619u;
    // Folds the upper bits into the low ones, since the mask keeps only the lowest eight.
    return (h ^ (h >> 15)) & kMask;
  }
  std::array<const WordEntry*, kSize> slots_{};
};

const WordTable& words() {
  static const WordTable t;
  return t;
}

// Bytes that end a run of plain text: group marks, control characters, line breaks
// (ignored) and bytes above ASCII (decoded by code page).
constexpr std::array<bool, 256> kRunStop = [] {
  std::array<bool, 256> t{};
  for (int b = 0x80; b < 256; ++b) t[b] = true;
  t['\\'] = t['{'] = t['}'] = t['\r'] = t['\n'] = true;
  return t;
}();

}  // namespace

void Parser::Sink::ascii(std::string_view run) {
  // A high surrogate still waiting in the joiner comes before this run, so it is settled before
  // the bytes are appended directly.
  join.finish(bytes);
  bytes.append(run);
}

Parser::Parser(std::string_view data) : data_(data) {
  // The text is seldom longer than the source: one reservation spares the regrowth.
  encoding::reserve_text(text_.bytes, data.size());
}
Parser::~Parser() = default;

const Font* Parser::current_font() {
  // The lookup is repeated when the font number or the size of the table differs from last time.
  // Entries are added but never erased, and a std::map does not move its nodes, so the cached
  // pointer stays valid as the table grows. The starting count of SIZE_MAX forces the first
  // lookup.
  if (font_count_ != fonts_.size() || font_key_ != state_.font) {
    font_key_ = state_.font;
    font_count_ = fonts_.size();
    font_ = nullptr;
    if (state_.font) {
      auto it = fonts_.find(*state_.font);
      if (it != fonts_.end()) font_ = &it->second;
    }
  }
  return font_;
}

encoding::Decoder* Parser::decoder(std::uint32_t code_page) {
  if (last_decoder_ && code_page == last_code_page_) return last_decoder_;
  last_code_page_ = code_page;
  std::string name(encoding::code_page_encoding(code_page));
  auto it = decoders_.find(name);
  if (it != decoders_.end()) return last_decoder_ = it->second.get();
  auto d = encoding::Decoder::open(name);
  // The fallback is stored under the name first asked for, so an encoding that cannot be opened is
  // tried only once.
  if (!d) d = encoding::Decoder::open("windows-1252");
  auto* raw = d.get();
  decoders_.emplace(std::move(name), std::move(d));
  return last_decoder_ = raw;
}

// Decodes the gathered bytes in one go, so that a character of several bytes is seen whole: in
// code page 932, \'93\'fa is one character, not two. It must run before the font changes, because
// the current font picks the code page.
void Parser::flush() {
  if (pending_.empty()) return;
  const Font* f = current_font();
  // Bytes in a symbol font are glyph numbers, not encoded text, so they skip the decoder and
  // text_char maps or drops them.
  if (f && (is_symbol_name(*f) || f->charset == 2)) {
    for (unsigned char b : pending_) text_char(b);
    pending_.clear();
    return;
  }
  std::uint32_t cp = code_page_;
  if (f && f->charset)
    if (auto c = charset_code_page(*f->charset)) cp = *c;
  units_.clear();
  if (auto* d = decoder(cp)) d->decode_utf16(pending_, units_);
  pending_.clear();
  for (char16_t u : units_) text_char(u);
}

void Parser::text_char(char16_t unit) {
  if (suppressed()) return;
  if (unit == 0x00A0) unit = ' ';
  if (const Font* f = current_font()) {
    if (is_symbol_name(*f)) {
      // Symbol glyphs may also come as private-use characters: 0xF061 becomes 0x61 and is then
      // looked up like the plain byte.
      if (unit >= 0xF020 && unit <= 0xF0FF) unit = static_cast<char16_t>(unit - 0xF000);
      if (unit < 0x20 || unit > 0xFF) return;
      auto c = symbol_font_char(static_cast<std::uint8_t>(unit));
      if (!c) return;
      unit = static_cast<char16_t>(*c);
    } else if (f->charset == 2) {
      // A font with charset 2 that is not named Symbol has no mapping here, so its text is left
      // out rather than shown as wrong letters.
      return;
    }
  }
  open_script();
  out().unit(unit);
}

// Plain ASCII text outside the font table and hidden text.
void Parser::text_run(std::string_view run) {
  // The caller has already ruled out suppressed text. Only symbol fonts need the slower way
  // through text_char; other runs are appended whole.
  const Font* f = current_font();
  if (f && (is_symbol_name(*f) || f->charset == 2)) {
    for (unsigned char c : run) text_char(c);
    return;
  }
  open_script();
  out().ascii(run);
}

void Parser::open_script() {
  // Brackets are written only when text arrives, so a superscript group with no text leaves
  // nothing behind. Going straight from superscript to subscript writes ")_(".
  if (state_.script == script_open_) return;
  Sink& o = out();
  if (script_open_) o.unit(u')');
  if (state_.script == 1) o.ascii("^(");
  if (state_.script == 2) o.ascii("_(");
  script_open_ = state_.script;
}

void Parser::close_script() {
  if (script_open_) {
    out().unit(u')');
    script_open_ = 0;
  }
}

// Writes past text_char, which would drop a tab or newline in a symbol font for being below 0x20.
// An open script is closed first and the next text opens it again, so a superscript over two
// paragraphs gives "^(a)", a newline, then "^(b)".
void Parser::control_char(char16_t c) {
  if (suppressed()) return;
  flush();
  close_script();
  out().unit(c);
}

void Parser::paragraph_break() { control_char(u'\n'); }

void Parser::special(char16_t c) {
  flush();
  text_char(c);
}

void Parser::control_word(std::string_view w, std::optional<std::int32_t> param) {
  // A toggle word without a number, or with one other than 0, switches on: \v hides text and \v0
  // shows it again.
  const bool on = !param || *param != 0;
  const bool star = star_;
  // The star counts for the next control word alone, so it is cleared before any of the early
  // returns.
  star_ = false;
  group_start_ = false;
  const WordEntry* e = words().find(w);
  const Word word = e ? e->word : Word::Other;
  if (word == Word::Footnote) {
    flush();
    state_.in_footnote = true;
    return;
  }
  if (word == Word::FontTable) {
    state_.in_font_table = true;
    return;
  }
  if (word == Word::Dropped) {
    state_.skip = true;
    return;
  }
  if (star) {
    // A starred word outside the kept ones drops its whole group. The flag lives in state_, so the
    // closing brace restores the outer value.
    if (word != Word::KeptUnderStar) state_.skip = true;
    return;
  }
  switch (word) {
    case Word::Break: paragraph_break(); break;
    case Word::Tab: control_char(u'\t'); break;
    case Word::Row: {
      flush();
      close_script();
      Sink& o = out();
      // Each cell ends with a tab, so the last one in a row is taken off: "a\tb\t" ends as "a\tb"
      // and a newline. With a high surrogate still waiting, the tab in bytes is not the last
      // character written.
      if (!o.join.high && !o.bytes.empty() && o.bytes.back() == '\t') o.bytes.pop_back();
      control_char(u'\n');
      break;
    }
    case Word::U:
      if (param) {
        flush();
        // Numbers above 32767 are commonly written as negative ones, and the mask brings them
        // back: -3999 becomes 0xF061.
        text_char(static_cast<char16_t>(static_cast<std::uint32_t>(*param) & 0xFFFF));
        skip_count_ = state_.uc;
      }
      break;
    case Word::Uc: state_.uc = param ? static_cast<std::uint32_t>(std::max(*param, 0)) : 1; break;
    case Word::AnsiCodePage:
      if (param && *param >= 0 && *param <= 65535) code_page_ = static_cast<std::uint16_t>(*param);
      break;
    case Word::Font:
      // Bytes gathered so far belong to the old font and must be decoded before it changes.
      flush();
      if (state_.in_font_table) {
        const std::int32_t n = param.value_or(0);
        fonts_.try_emplace(n);
        font_entry_ = n;
        // Without a number no entry is open, so the name text and charset that follow are ignored.
        font_entry_open_ = param.has_value();
      } else {
        state_.font = param;
      }
      break;
    case Word::FontCharset:
      if (state_.in_font_table && font_entry_open_) {
        auto it = fonts_.find(font_entry_);
        if (it != fonts_.end()) it->second.charset = (param && *param >= 0) ? param : std::nullopt;
      }
      break;
    case Word::Hidden: state_.hidden = on; break;
    case Word::Deleted: state_.deleted = on; break;
    case Word::Super: state_.script = 1; break;
    case Word::Sub: state_.script = 2; break;
    case Word::NoSuperSub: state_.script = 0; break;
    case Word::Plain:
      state_.hidden = false;
      state_.script = 0;
      break;
    case Word::Special: special(e->ch); break;
    default: break;
  }
}

std::string Parser::run() {
  const std::size_t n = data_.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(data_[i]); };
  while (pos_ < n && !done_) {
    const unsigned char c = at(pos_);
    if (c == '\n' || c == '\r') {
      ++pos_;
      continue;
    }
    if (c == '{') {
      ++pos_;
      flush();
      // Past the depth limit the state is not saved, only counted. Closing braces use up that
      // count before they pop, so the saved groups still match their own braces.
      if (groups_.size() < kMaxGroupDepth)
        groups_.push_back(state_);
      else
        ++overflow_;
      group_start_ = true;
      continue;
    }
    if (c == '}') {
      ++pos_;
      flush();
      // Must follow flush, so the last gathered bytes land inside the bracket, and come before the
      // state is restored, while out() still names the sink of the closing group.
      close_script();
      // Fallback characters do not reach past the end of their group.
      skip_count_ = 0;
      group_start_ = false;
      if (overflow_ > 0) {
        --overflow_;
        continue;
      }
      if (groups_.empty()) break;
      state_ = groups_.back();
      groups_.pop_back();
      // Closing the outermost group ends the document, and bytes after it are not read.
      if (groups_.empty()) break;
      continue;
    }
    if (c == '\\') {
      if (pos_ + 1 >= n) break;
      const unsigned char d = at(pos_ + 1);
      if (is_letter(d)) {
        std::size_t s = pos_ + 1, e = s;
        while (e < n && is_letter(at(e))) ++e;
        const std::string_view name = data_.substr(s, e - s);
        std::size_t q = e;
        std::optional<std::int32_t> param;
        if (q < n) {
          bool neg = false;
          if (at(q) == '-') {
            neg = true;
            ++q;
          }
          const std::size_t ds = q;
          std::int64_t v = 0;
          bool overflow = false;
          while (q < n && is_digit(at(q))) {
            if (!overflow) {
              v = v * 10 + (at(q) - '0');
              // Stops adding up digits past 2147483648, which is let through only because its
              // negative fits in 32 bits. A number out of range leaves param empty, as if none
              // were written.
              if (v > 2147483648LL) overflow = true;
            }
            ++q;
          }
          if (q > ds && !overflow) {
            const std::int64_t sv = neg ? -v : v;
            if (sv >= INT32_MIN && sv <= INT32_MAX) param = static_cast<std::int32_t>(sv);
          }
          // One space after a control word belongs to the word; a second one is text.
          if (q < n && at(q) == ' ') ++q;
        }
        pos_ = q;
        // The bytes after \bin are raw and may hold braces or backslashes, so they are jumped over
        // unparsed. A length beyond the end of the data ends the reading.
        if (name == "bin" && param && *param > 0) {
          const auto skip = static_cast<std::size_t>(*param);
          if (skip > n - pos_) break;
          pos_ += skip;
          continue;
        }
        control_word(name, param);
        continue;
      }
      // Control symbols.
      pos_ += 2;
      switch (d) {
        case '\\':
        case '{':
        case '}': special(d); break;
        case '~': special(u' '); break;
        case '_': special(u'-'); break;
        case '\n':
        case '\r': paragraph_break(); break;
        // A star counts only while group_start_ still holds, before any text or control word in
        // the group.
        case '*': star_ = group_start_; break;
        case '\'': {
          const std::size_t h = pos_;
          pos_ = std::min(n, pos_ + 2);
          if (h + 2 > n) break;
          const int hi = hex_value(at(h)), lo = hex_value(at(h + 1));
          if (hi < 0 || lo < 0) break;
          // A hex escape counts as one fallback character, though it takes four bytes in the
          // source.
          if (skip_count_ > 0) {
            --skip_count_;
            break;
          }
          if (state_.skip || state_.hidden || state_.deleted) break;
          pending_ += static_cast<char>(hi * 16 + lo);
          break;
        }
        default: break;
      }
      continue;
    }
    // A text byte.
    group_start_ = false;
    // The quick paths take whole runs, so they are open only when no fallback characters remain to
    // be counted off one at a time and the text is not part of a font name.
    if (skip_count_ == 0 && !state_.in_font_table) {
      if (state_.skip || state_.hidden || state_.deleted) {
        // Everything up to the next group mark or control is dropped.
        std::size_t e = pos_ + 1;
        while (e < n && at(e) != '\\' && at(e) != '{' && at(e) != '}') ++e;
        pos_ = e;
        continue;
      }
      if (c < 0x80) {
        flush();
        std::size_t e = pos_ + 1;
        while (e < n && !kRunStop[at(e)]) ++e;
        text_run(data_.substr(pos_, e - pos_));
        pos_ = e;
        continue;
      }
    }
    ++pos_;
    if (skip_count_ > 0) {
      --skip_count_;
      continue;
    }
    if (state_.in_font_table) {
      if (font_entry_open_) {
        auto it = fonts_.find(font_entry_);
        if (it != fonts_.end()) {
          // A semicolon ends the font's name, and text after it is ignored until the next \f opens
          // an entry.
          if (c == ';')
            font_entry_open_ = false;
          else {
            utf8::append(it->second.name, c);
            it->second.symbol = -1;
          }
        }
      }
      continue;
    }
    if (state_.skip || state_.hidden || state_.deleted) continue;
    if (c >= 0x80) {
      pending_ += static_cast<char>(c);
      continue;
    }
    flush();
    text_char(c);
  }
  // The order matters: the last bytes are decoded, then the bracket closes around them, then both
  // sinks settle a waiting surrogate before the notes are appended to the text. The result is
  // moved out, so a parser can be run only once.
  flush();
  close_script();
  text_.finish();
  notes_.finish();
  append_section(text_.bytes, "Footnotes", notes_.bytes);
  tidy_in_place(text_.bytes);
  return std::move(text_.bytes);
}


std::string extract_text(std::string_view bytes) { return Parser(bytes).run(); }

}  // namespace wux::text_extract::rtf
