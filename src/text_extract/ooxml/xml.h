#pragma once
// XML pull tokenizer for Office package parts.
//
// Our own tokenizer, because the part readers rely on what a conforming parser (expat,
// libxml2) does otherwise: a self-closing element is one Empty event, not a start and an end;
// a reference in text is an event of its own, so an unknown entity is left for the caller to
// drop instead of ending the parse; elements still open at the end of input are no error, so a
// cut-off part still gives its text; and a document type declaration is skipped whole, its
// internal subset never acted on. No DTD is read and no entity is expanded beyond the five
// predefined ones and numeric references, so a part cannot reach files, the network or grow
// without bound.
//
// Bounds: events are views into the text (nothing is copied), open elements are kept as
// offsets into it, and the only memory that grows is that stack, one entry per open element.
// Every end tag must match the open start tag. A fault names its byte offset and sticks:
// every later next() gives it again.
//
// Usage:
//   xml::Reader r(text);                       // text must outlive the reader and its events
//   for (;;) {
//     auto ev = r.next();                      // Result<Event>
//     if (!ev) ... ev.error() describes the fault (malformed markup, mismatched end tag)
//     switch (ev->kind) {
//       case xml::Kind::Start: / Empty:       ev->tag.name, ev->tag.local_name(), attributes
//       case xml::Kind::End:                  ev->name (qualified name)
//       case xml::Kind::Text:                 ev->text: raw text between markup and references
//       case xml::Kind::Ref:                  ev->text: the name between '&' and ';'
//       case xml::Kind::Eof:                  end of input (open elements are not an error)
//       default:                              comment, CDATA, PI, declaration, doctype
//     }
//   }
//   Attributes: for (auto it = ev->tag.attributes(); auto a = it.next();) a->name, a->raw_value
//   xml::unescape(raw) resolves the five predefined entities and numeric references.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wux::text_extract::ooxml::xml {

// The part of a qualified name after its first ':' (the whole name when it has none).
inline std::string_view local_name(std::string_view qname) {
  auto c = qname.find(':');
  return c == std::string_view::npos ? qname : qname.substr(c + 1);
}

struct Attribute {
  std::string_view name;       // qualified name
  std::string_view raw_value;  // between the quotes, escapes unresolved
  std::string_view local_name() const { return xml::local_name(name); }
};

// Walks the attributes of a tag; malformed ones are passed over.
class AttributeIter {
 public:
  explicit AttributeIter(std::string_view raw) : rest_(raw) {}
  std::optional<Attribute> next();

 private:
  std::string_view rest_;
};

struct Tag {
  std::string_view name;   // qualified name
  std::string_view attrs;  // raw attribute text after the name
  std::string_view local_name() const { return xml::local_name(name); }
  AttributeIter attributes() const { return AttributeIter(attrs); }
};

enum class Kind { Start, End, Empty, Text, Ref, CData, Comment, PI, Decl, DocType, Eof };

struct Event {
  Kind kind = Kind::Eof;
  Tag tag;                // Start, Empty
  std::string_view name;  // End: qualified name
  std::string_view text;  // Text, Ref (name), CData, Comment, PI contents
};

class Reader {
 public:
  explicit Reader(std::string_view doc) : doc_(doc) {}
  Result<Event> next();
  std::size_t depth() const { return open_.size(); }

 private:
  bool step(Event& ev);
  bool markup(Event& ev);
  bool fail(std::size_t at, std::string what);

  std::string_view doc_;
  std::size_t pos_ = 0;
  // Open elements as (offset, length) into doc_, so deep nesting costs no copies.
  std::vector<std::pair<std::size_t, std::size_t>> open_;
  bool failed_ = false;
  std::string error_;
};

// Resolves "&amp;", "&lt;", "&gt;", "&apos;", "&quot;" and numeric character references.
// Nothing for an unknown entity, an unterminated reference or a number that is no character.
std::optional<std::string> unescape(std::string_view raw);

// Body of a numeric reference ("#65", "#x41"; lower-case x only): its character, or nothing
// for a sign, an empty or oversized number, zero, a surrogate or a value above U+10FFFF.
std::optional<char32_t> numeric_ref(std::string_view name);

// "lt", "gt", "amp", "apos", "quot".
std::optional<char> predefined_ref(std::string_view name);

}  // namespace wux::text_extract::ooxml::xml
