// Our own XML pull tokenizer. The readers rely on behaviour no library here gives as a whole:
// self-closing elements as single events, references in text as events of their own,
// unknown entities left for the caller to drop, end of input with elements open not being
// an error, and no DTD processing or entity expansion at all.
#include "src/text_extract/ooxml/xml.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"

namespace wux::text_extract::ooxml::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that matter inside a start tag: its end, a stray '<' and the quotes of values.
constexpr auto kTagStop = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'>', '<', '"', '\''}) t[c] = true;
  return t;
}();

bool starts_with(std::string_view s, std::size_t at, std::string_view what) {
  return s.size() - at >= what.size() && s.compare(at, what.size(), what) == 0;
}

}  // namespace

// Character of a numeric reference body ("#65", "#x41"): nothing when it is no character.
std::optional<char32_t> numeric_ref(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return std::nullopt;
  return static_cast<char32_t>(v);
}

std::optional<char> predefined_ref(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return std::nullopt;
}

std::optional<std::string> unescape(std::string_view raw) {
  std::size_t amp = raw.find('&');
  if (amp == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  std::size_t at = 0;
  while (amp != std::string_view::npos) {
    out.append(raw.substr(at, amp - at));
    std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (auto c = numeric_ref(name)) utf8::append(out, *c);
    else if (auto p = predefined_ref(name)) out.push_back(*p);
    else return std::nullopt;
    at = semi + 1;
    amp = raw.find('&', at);
  }
  out.append(raw.substr(at));
  return out;
}

std::optional<Attribute> AttributeIter::next() {
  for (;;) {
    std::size_t i = 0;
    while (i < rest_.size() && is_space(rest_[i])) ++i;
    rest_.remove_prefix(i);
    if (rest_.empty()) return std::nullopt;
    std::size_t n = 0;
    while (n < rest_.size() && !is_space(rest_[n]) && rest_[n] != '=') ++n;
    std::string_view name = rest_.substr(0, n);
    std::size_t j = n;
    while (j < rest_.size() && is_space(rest_[j])) ++j;
    if (n == 0 || j >= rest_.size() || rest_[j] != '=') {
      // No value: pass over this token and go on with the next one.
      rest_.remove_prefix(n == 0 ? 1 : n);
      continue;
    }
    ++j;
    while (j < rest_.size() && is_space(rest_[j])) ++j;
    if (j >= rest_.size() || (rest_[j] != '"' && rest_[j] != '\'')) {
      std::size_t k = j;
      while (k < rest_.size() && !is_space(rest_[k])) ++k;
      rest_.remove_prefix(k);
      continue;
    }
    char q = rest_[j];
    std::size_t close = rest_.find(q, j + 1);
    if (close == std::string_view::npos) {
      rest_ = {};
      return std::nullopt;
    }
    Attribute a{name, rest_.substr(j + 1, close - j - 1)};
    rest_.remove_prefix(close + 1);
    return a;
  }
}

bool Reader::fail(std::size_t at, std::string what) {
  failed_ = true;
  error_ = fmt::format("{} at byte {}", what, at);
  return false;
}

// The event is made where the caller keeps it: one built aside and copied over costs a
// stalled copy per event, most of what a small tag takes.
Result<Event> Reader::next() {
  Result<Event> r(std::in_place);
  if (failed_ || !step(*r)) r = Err(error_);
  return r;
}

bool Reader::step(Event& ev) {
  const std::size_t size = doc_.size();
  if (pos_ >= size) return true;
  char c = doc_[pos_];
  if (c == '<') return markup(ev);
  if (c == '&') {
    std::size_t at = pos_ + 1;
    while (at < size && doc_[at] != ';' && doc_[at] != '<' && doc_[at] != '&') ++at;
    if (at >= size || doc_[at] != ';') return fail(pos_, "unterminated character or entity reference");
    ev.kind = Kind::Ref;
    ev.text = doc_.substr(pos_ + 1, at - pos_ - 1);
    pos_ = at + 1;
    return true;
  }
  const char* base = doc_.data();
  const char* p = base + pos_;
  const char* end = base + size;
  // Text runs to the next markup or reference, whichever comes first.
  const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
  if (!lt) lt = end;
  const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(lt - p)));
  p = amp ? amp : lt;
  ev.kind = Kind::Text;
  ev.text = doc_.substr(pos_, static_cast<std::size_t>(p - base) - pos_);
  pos_ = static_cast<std::size_t>(p - base);
  return true;
}

bool Reader::markup(Event& ev) {
  const std::size_t start = pos_;
  const std::size_t size = doc_.size();
  auto until = [&](std::size_t from, std::string_view close, Kind kind, std::string_view what) {
    std::size_t at = doc_.find(close, from);
    if (at == std::string_view::npos) return fail(start, fmt::format("unterminated {}", what));
    ev.kind = kind;
    ev.text = doc_.substr(from, at - from);
    pos_ = at + close.size();
    return true;
  };
  const char second = start + 1 < size ? doc_[start + 1] : '\0';
  if (second == '?') {
    bool decl = starts_with(doc_, start, "<?xml") && start + 5 < size && is_space(doc_[start + 5]);
    return until(start + 2, "?>", decl ? Kind::Decl : Kind::PI, "processing instruction");
  }
  if (second == '!') {
    if (starts_with(doc_, start, "<!--")) return until(start + 4, "-->", Kind::Comment, "comment");
    if (starts_with(doc_, start, "<![CDATA[")) return until(start + 9, "]]>", Kind::CData, "CDATA section");
    if (!starts_with(doc_, start, "<!DOCTYPE")) return fail(start, "unknown markup declaration");
    // Skipped whole, internal subset included; nothing in it is ever acted on.
    std::size_t at = start + 9;
    int depth = 0;
    char quote = 0;
    for (; at < size; ++at) {
      char c = doc_[at];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth > 0) --depth;
      } else if (c == '>' && depth == 0) {
        break;
      }
    }
    if (at >= size) return fail(start, "unterminated document type declaration");
    ev.kind = Kind::DocType;
    ev.text = doc_.substr(start + 9, at - start - 9);
    pos_ = at + 1;
    return true;
  }
  if (second == '/') {
    std::size_t gt = doc_.find('>', start + 2);
    if (gt == std::string_view::npos) return fail(start, "unterminated end tag");
    std::string_view name = doc_.substr(start + 2, gt - start - 2);
    if (name.find('<') != std::string_view::npos) return fail(start, "'<' inside an end tag");
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    if (open_.empty()) return fail(start, fmt::format("end tag </{}> without a start tag", name));
    auto [off, len] = open_.back();
    std::string_view expected = doc_.substr(off, len);
    if (expected != name)
      return fail(start, fmt::format("expected end tag </{}>, found </{}>", expected, name));
    open_.pop_back();
    ev.kind = Kind::End;
    ev.name = name;
    pos_ = gt + 1;
    return true;
  }

  // Start or empty-element tag; '>' inside a quoted attribute value does not end it.
  std::size_t name_at = start + 1;
  std::size_t at = name_at;
  while (at < size && !is_space(doc_[at]) && doc_[at] != '/' && doc_[at] != '>' && doc_[at] != '<') ++at;
  if (at == name_at) return fail(start, "tag without a name");
  std::size_t name_end = at;
  const char* const d = doc_.data();
  for (;;) {
    while (at < size && !kTagStop[static_cast<unsigned char>(d[at])]) ++at;
    if (at >= size) break;
    const char c = d[at];
    if (c == '>') break;
    if (c == '<') return fail(at, "'<' inside a tag");
    // A quoted value ends only at its own quote.
    const void* close = std::memchr(d + at + 1, c, size - at - 1);
    if (!close) {
      at = size;
      break;
    }
    at = static_cast<std::size_t>(static_cast<const char*>(close) - d) + 1;
  }
  if (at >= size) return fail(start, "unterminated start tag");
  bool empty = doc_[at - 1] == '/' && at - 1 >= name_end;
  std::size_t attrs_end = empty ? at - 1 : at;
  ev.tag.name = doc_.substr(name_at, name_end - name_at);
  ev.tag.attrs = doc_.substr(name_end, attrs_end > name_end ? attrs_end - name_end : 0);
  if (empty) {
    ev.kind = Kind::Empty;
  } else {
    ev.kind = Kind::Start;
    open_.emplace_back(name_at, name_end - name_at);
  }
  pos_ = at + 1;
  return true;
}

}  // namespace wux::text_extract::ooxml::xml
