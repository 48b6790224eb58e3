/*
 * Checks the pull reader for XML and the helper that decodes character and entity references.
 * `trace` drives a reader over a document and folds its events into one short string, so most
 * expectations are plain string comparisons. Where the wording of a fault matters, a second reader
 * runs over the same input until it fails, because the trace reduces a fault to `ERR`. Attributes
 * and unescaping are tested apart from the event stream, since the reader hands out attribute
 * values still escaped.
 */
#include <gtest/gtest.h>

#include "src/text_extract/ooxml/xml.h"

namespace xml = wux::text_extract::ooxml::xml;

namespace {

// Events as a compact trace: S(name) E(name) /(name) T(text) R(ref), or the error.
std::string trace(std::string_view doc) {
  xml::Reader r(doc);
  std::string out;
  for (;;) {
    auto ev = r.next();
    // Events read before the fault stay in the result, so a case also fixes how far the reader
    // gets: `<a><b></a>` gives S(a)S(b) and then ERR.
    if (!ev) return out + "ERR";
    switch (ev->kind) {
      case xml::Kind::Start: out += "S(" + std::string(ev->tag.name) + ")"; break;
      case xml::Kind::Empty: out += "/(" + std::string(ev->tag.name) + ")"; break;
      case xml::Kind::End: out += "E(" + std::string(ev->name) + ")"; break;
      case xml::Kind::Text: out += "T(" + std::string(ev->text) + ")"; break;
      case xml::Kind::Ref: out += "R(" + std::string(ev->text) + ")"; break;
      case xml::Kind::Eof: return out;
      // Declarations, comments, doctypes and CDATA sections each add one dot. The content of a
      // CDATA section is thus not compared: `<![CDATA[<x>]]>` shows up as "." and not as T(<x>).
      default: out += "."; break;
    }
  }
}

TEST(XmlReader, EventSequences) {
  // References come out as events of their own, undecoded and unchecked: `&foo;` is R(foo), and an
  // entity declared in the doctype is not expanded. A bare `&` is a fault, but the text in front
  // of it is still delivered.
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"<a/>", "/(a)"},
      {"<a></a>", "S(a)E(a)"},
      {"<w:p w:x='1'/>", "/(w:p)"},
      {"<a>x &amp; y</a>", "S(a)T(x )R(amp)T( y)E(a)"},
      {"<a>&#x41;&foo;</a>", "S(a)R(#x41)R(foo)E(a)"},
      {"<a> <b/> </a>", "S(a)T( )/(b)T( )E(a)"},
      {"<a><b></a>", "S(a)S(b)ERR"},
      {"</a>", "ERR"},
      {"<a><b>text", "S(a)S(b)T(text)"},  // end of input with elements open
      {"<?xml version='1.0'?><!-- c --><a><![CDATA[<x>]]></a>", "..S(a).E(a)"},
      {"<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>", ".S(a)R(e)E(a)"},
      {"<a t='x>y' u=\"/>\">z</a>", "S(a)T(z)E(a)"},
      {"<a></a >", "S(a)E(a)"},
      {"<a>x & y</a>", "S(a)T(x )ERR"},
      {"<a><!-- never closed", "S(a)ERR"},
      {"< a/>", "ERR"},
      {"<a><</a>", "S(a)ERR"},
      {"<a></a</b>", "S(a)ERR"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trace(c.doc), c.want) << c.doc;
}

TEST(XmlReader, QuotesInTagsAndTheFaultsOffsets) {
  // A start tag ends at the first '>' outside a quoted value; a quote opens a value only
  // outside another, and a '<' outside one is a fault at its own offset.
  struct Case {
    // Offsets count bytes from the start of the document. In `<a b=1 <c/>` the second `<` is byte
    // 7. An unterminated tag or reference is reported where it begins, not where the input ends.
    std::string doc;
    const char* want;  // event trace, or the fault's text
  } cases[] = {
      {"<a b='x<y>z' c=\"p'q>\" d='r\"s'/>", "/(a)"},
      {"<a b='x'/><c d=\"\"/>", "/(a)/(c)"},
      {"<a b='x'>t</a>", "S(a)T(t)E(a)"},
      {"<a b=1 <c/>", "'<' inside a tag at byte 7"},
      {"<a>t</a><b c='>'<d/>", "'<' inside a tag at byte 16"},
      {"<a b='never closed>", "unterminated start tag at byte 0"},
      {"<a>x</a><b c=\"open", "unterminated start tag at byte 8"},
      {"<a>x</a><b", "unterminated start tag at byte 8"},
      {"<a>x&amp", "unterminated character or entity reference at byte 4"},
      {"<a>x&am<p/>", "unterminated character or entity reference at byte 4"},
      {std::string("<a>\xE4\xB8\xAD&lt;\xE6\x96\x87</a>"), "S(a)T(\xE4\xB8\xAD)R(lt)T(\xE6\x96\x87)E(a)"},
  };
  for (const auto& c : cases) {
    std::string got = trace(c.doc);
    if (got.ends_with("ERR")) {
      xml::Reader r(c.doc);
      // The loop needs no end condition, because the trace of the same document has already shown
      // that an error will come.
      for (auto ev = r.next();; ev = r.next()) {
        if (!ev) {
          got = ev.error();
          break;
        }
      }
    }
    EXPECT_EQ(got, c.want) << c.doc;
  }
}

TEST(XmlReader, ErrorIsStickyAndDescribed) {
  xml::Reader r("<a></b>");
  ASSERT_TRUE(r.next());
  auto e = r.next();
  ASSERT_FALSE(e);
  // The message has to name the end tag that was expected, `</a>`, which does not occur in the
  // input itself.
  EXPECT_NE(e.error().find("</a>"), std::string::npos);
  // A further call must fail again and not carry on after the bad tag.
  EXPECT_FALSE(r.next());
}

TEST(XmlReader, AttributesPassOverMalformedOnes) {
  // `bare`, `x=unquoted` and `noeq` are skipped without ending the iteration, while spaces around
  // the equals sign are accepted. The value of `w:val` keeps its `&amp;`, so decoding is left to
  // the caller.
  xml::Reader r(R"(<e bare w:val="a&amp;b" x=unquoted y = 'z' noeq other="1"/>)");
  auto ev = r.next();
  ASSERT_TRUE(ev);
  std::vector<std::string> got;
  auto it = ev->tag.attributes();
  while (auto a = it.next()) got.push_back(std::string(a->name) + "=" + std::string(a->raw_value));
  EXPECT_EQ(got, (std::vector<std::string>{"w:val=a&amp;b", "y=z", "other=1"}));
}

// One bad reference makes the whole result empty: an unknown name, a missing semicolon, code point
// 0 or a surrogate such as D800. Code points above ASCII become UTF-8, so 1F600 turns into four
// bytes.
TEST(XmlUnescape, Table) {
  struct Case {
    const char* raw;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "plain"},
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&apos;&quot;", "<>'\""},
      {"&#65;&#x42;&#x1F600;", "AB\xF0\x9F\x98\x80"},
      {"&foo;", std::nullopt},
      {"&amp", std::nullopt},
      {"&#0;", std::nullopt},
      {"&#xD800;", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xml::unescape(c.raw), c.want) << c.raw;
}

}  // namespace
