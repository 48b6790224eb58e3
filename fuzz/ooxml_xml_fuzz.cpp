// The XML tokenizer and the body converter over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/text_extract/ooxml/body.h"
#include "src/text_extract/ooxml/numbering.h"
#include "src/text_extract/ooxml/package.h"
#include "src/text_extract/ooxml/xml.h"

namespace ooxml = wux::text_extract::ooxml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ooxml::xml::Reader r(text);
  // A result that tests false ends the loop just as Eof does, so a failure in the tokenizer stops
  // the walk.
  for (auto ev = r.next(); ev && ev->kind != ooxml::xml::Kind::Eof; ev = r.next()) {
    if (ev->kind == ooxml::xml::Kind::Start || ev->kind == ooxml::xml::Kind::Empty) {
      (void)ooxml::attr(ev->tag, "val");
      (void)ooxml::rel_id(ev->tag);
    }
  }
  // The same text serves as definitions, styles and body, so a list reference in it can meet a
  // definition from that very input.
  ooxml::numbering::Numbering num;
  (void)num.load_definitions(text);
  (void)num.load_styles(text);
  (void)ooxml::body::to_text(text, &num);
  return 0;
}
