#include "src/text_extract/rtf.h"

#include <algorithm>
#include <array>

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

bool is_symbol_name(const Font& f) {
  if (f.symbol < 0) f.symbol = is_symbol_name_text(f.name) ? 1 : 0;
  return f.symbol == 1;
}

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

constexpr std::array<std::string_view, 43> kDropped = {
    "colortbl",  "stylesheet", "info",    "pict",     "themedata", "colorschememapping", "datastore", "latentstyles",
    "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl", "filetbl", "revtbl", "header", "headerl",
    "headerr",   "headerf",    "footer",  "footerl",  "footerr",   "footerf",  "fldinst",  "nonshppict", "objdata",
    "objclass",  "annotation", "atnid",   "atnauthor", "atndate",  "atnref",   "template", "ftnsep",     "ftnsepc",
    "aftnsep",   "aftnsepc",   "docvar",  "userprops", "bkmkstart", "bkmkend", "pgdsctbl", "mmathPr"};

bool is_dropped(std::string_view w) { return std::find(kDropped.begin(), kDropped.end(), w) != kDropped.end(); }

}  // namespace

Parser::Parser(std::string_view data) : data_(data) {
  // The text is seldom longer than the source: one reservation spares the regrowth.
  text_.reserve(data.size());
}
Parser::~Parser() = default;

const Font* Parser::current_font() const {
  if (!state_.font) return nullptr;
  auto it = fonts_.find(*state_.font);
  return it == fonts_.end() ? nullptr : &it->second;
}

encoding::Decoder* Parser::decoder(std::uint32_t code_page) {
  if (last_decoder_ && code_page == last_code_page_) return last_decoder_;
  last_code_page_ = code_page;
  std::string name(encoding::code_page_encoding(code_page));
  auto it = decoders_.find(name);
  if (it != decoders_.end()) return last_decoder_ = it->second.get();
  auto d = encoding::Decoder::open(name);
  if (!d) d = encoding::Decoder::open("windows-1252");
  auto* raw = d.get();
  decoders_.emplace(std::move(name), std::move(d));
  return last_decoder_ = raw;
}

void Parser::flush() {
  if (pending_.empty()) return;
  std::string bytes;
  bytes.swap(pending_);
  const Font* f = current_font();
  if (f && (is_symbol_name(*f) || f->charset == 2)) {
    for (unsigned char b : bytes) text_char(b);
    return;
  }
  std::uint32_t cp = code_page_;
  if (f && f->charset)
    if (auto c = charset_code_page(*f->charset)) cp = *c;
  units_.clear();
  if (auto* d = decoder(cp)) d->decode_utf16(bytes, units_);
  for (char16_t u : units_) text_char(u);
}

void Parser::text_char(char16_t unit) {
  if (suppressed()) return;
  if (unit == 0x00A0) unit = ' ';
  if (const Font* f = current_font()) {
    if (is_symbol_name(*f)) {
      if (unit >= 0xF020 && unit <= 0xF0FF) unit = static_cast<char16_t>(unit - 0xF000);
      if (unit < 0x20 || unit > 0xFF) return;
      auto c = symbol_font_char(static_cast<std::uint8_t>(unit));
      if (!c) return;
      unit = static_cast<char16_t>(*c);
    } else if (f->charset == 2) {
      return;
    }
  }
  if (state_.script != script_open_) {
    if (script_open_) out() += u')';
    if (state_.script == 1) out() += u"^(";
    if (state_.script == 2) out() += u"_(";
    script_open_ = state_.script;
  }
  out() += unit;
}

void Parser::close_script() {
  if (script_open_) {
    out() += u')';
    script_open_ = 0;
  }
}

void Parser::control_char(char16_t c) {
  if (suppressed()) return;
  flush();
  close_script();
  out() += c;
}

void Parser::paragraph_break() { control_char(u'\n'); }

void Parser::special(char16_t c) {
  flush();
  text_char(c);
}

void Parser::control_word(std::string_view w, std::optional<std::int32_t> param) {
  const bool on = !param || *param != 0;
  const bool star = star_;
  star_ = false;
  group_start_ = false;
  if (w == "footnote") {
    flush();
    state_.in_footnote = true;
    return;
  }
  if (w == "fonttbl") {
    state_.in_font_table = true;
    return;
  }
  if (is_dropped(w)) {
    state_.skip = true;
    return;
  }
  if (star) {
    if (w == "pntext" || w == "shptxt" || w == "fldrslt" || w == "listtext") return;
    state_.skip = true;
    return;
  }
  if (w == "par" || w == "line" || w == "sect" || w == "page") {
    paragraph_break();
  } else if (w == "tab" || w == "cell" || w == "nestcell") {
    control_char(u'\t');
  } else if (w == "row" || w == "nestrow") {
    flush();
    close_script();
    if (!out().empty() && out().back() == u'\t') out().pop_back();
    control_char(u'\n');
  } else if (w == "u") {
    if (param) {
      flush();
      text_char(static_cast<char16_t>(static_cast<std::uint32_t>(*param) & 0xFFFF));
      skip_count_ = state_.uc;
    }
  } else if (w == "uc") {
    state_.uc = param ? static_cast<std::uint32_t>(std::max(*param, 0)) : 1;
  } else if (w == "ansicpg") {
    if (param && *param >= 0 && *param <= 65535) code_page_ = static_cast<std::uint16_t>(*param);
  } else if (w == "f") {
    flush();
    if (state_.in_font_table) {
      const std::int32_t n = param.value_or(0);
      fonts_.try_emplace(n);
      font_entry_ = n;
      font_entry_open_ = param.has_value();
    } else {
      state_.font = param;
    }
  } else if (w == "fcharset") {
    if (state_.in_font_table && font_entry_open_) {
      auto it = fonts_.find(font_entry_);
      if (it != fonts_.end()) it->second.charset = (param && *param >= 0) ? param : std::nullopt;
    }
  } else if (w == "v") {
    state_.hidden = on;
  } else if (w == "deleted") {
    state_.deleted = on;
  } else if (w == "super") {
    state_.script = 1;
  } else if (w == "sub") {
    state_.script = 2;
  } else if (w == "nosupersub") {
    state_.script = 0;
  } else if (w == "plain") {
    state_.hidden = false;
    state_.script = 0;
  } else if (w == "emdash") {
    special(0x2014);
  } else if (w == "endash") {
    special(0x2013);
  } else if (w == "bullet") {
    special(0x2022);
  } else if (w == "lquote") {
    special(0x2018);
  } else if (w == "rquote") {
    special(0x2019);
  } else if (w == "ldblquote") {
    special(0x201C);
  } else if (w == "rdblquote") {
    special(0x201D);
  } else if (w == "emspace" || w == "enspace" || w == "qmspace") {
    special(u' ');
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
      close_script();
      skip_count_ = 0;
      group_start_ = false;
      if (overflow_ > 0) {
        --overflow_;
        continue;
      }
      if (groups_.empty()) break;
      state_ = groups_.back();
      groups_.pop_back();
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
              if (v > 2147483648LL) overflow = true;
            }
            ++q;
          }
          if (q > ds && !overflow) {
            const std::int64_t sv = neg ? -v : v;
            if (sv >= INT32_MIN && sv <= INT32_MAX) param = static_cast<std::int32_t>(sv);
          }
          if (q < n && at(q) == ' ') ++q;
        }
        pos_ = q;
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
        case '*': star_ = group_start_; break;
        case '\'': {
          const std::size_t h = pos_;
          pos_ = std::min(n, pos_ + 2);
          if (h + 2 > n) break;
          const int hi = hex_value(at(h)), lo = hex_value(at(h + 1));
          if (hi < 0 || lo < 0) break;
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
    ++pos_;
    group_start_ = false;
    if (skip_count_ > 0) {
      --skip_count_;
      continue;
    }
    if (state_.in_font_table) {
      if (font_entry_open_) {
        auto it = fonts_.find(font_entry_);
        if (it != fonts_.end()) {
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
  flush();
  close_script();
  std::string text = utf8::from_utf16(text_);
  const std::string notes = utf8::from_utf16(notes_);
  append_section(text, "Footnotes", notes);
  return tidy(text);
}

std::string extract_text(std::string_view bytes) { return Parser(bytes).run(); }

}  // namespace wux::text_extract::rtf
