/*
 * Tests the package layer under the extractors: finding parts by normalized name, reading them
 * within size limits, turning archive faults into messages, and resolving relationships. Most
 * tests build an archive with make_zip, sometimes overwrite header fields at offsets supplied by
 * find_entry, and then read through Package. The last group goes one level lower and drives
 * zip::Archive directly, before a final test checks that part text equals what the text decoder
 * gives. Reads draw on a budget kept in the Package, so the order of reads matters in the size
 * tests.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/text_extract/encoding.h"
#include "src/text_extract/ooxml/package.h"
#include "src/text_extract/ooxml/zip.h"
#include "support/zip_writer.h"

namespace ooxml = wux::text_extract::ooxml;
using wux::test::make_zip;
using wux::test::ZipPart;

namespace {

ooxml::Package open_pkg(const std::string& bytes) {
  auto p = ooxml::Package::open(bytes);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return std::move(*p);
}

// Expects both layers to be filled: no error, and a part that exists. On failure it returns an
// empty string so that the test can go on and report more.
std::string read_ok(ooxml::Package& p, std::string_view name) {
  auto r = p.read_part(name);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  EXPECT_TRUE(r && *r) << name;
  return r && *r ? **r : std::string();
}

// A missing part would not do here, because that is a successful read with nothing in it.
std::string read_err(ooxml::Package& p, std::string_view name) {
  auto r = p.read_part(name);
  EXPECT_FALSE(r) << name;
  return r ? std::string() : r.error();
}

// Backslashes become slashes, leading slashes go, and only ASCII letters are lowered: the two-byte
// capital in the last row keeps its bytes.
TEST(NormalizeName, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"\\Word\\Document.XML", "word/document.xml"},
               {"//xl/Workbook.xml", "xl/workbook.xml"},
               {"///", ""},
               {"", ""},
               {"ppt/Slides/Slide1.xml", "ppt/slides/slide1.xml"},
               {"\xC3\x84/A.xml", "\xC3\x84/a.xml"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ooxml::normalize_name(c.in), c.out) << c.in;
    // Normalizing twice changes nothing, so a name that is already normalized can be passed in
    // again.
    EXPECT_EQ(ooxml::normalize_name(ooxml::normalize_name(c.in)), c.out);
  }
}

TEST(Package, NamesMatchWhateverCaseSlashesAndLeadingSlash) {
  // Both sides are normalized, the stored name as well as the requested one, so any spelling finds
  // any other.
  for (const char* stored : {"Word/Document.XML", "/word/document.xml", "word\\document.xml"}) {
    std::string zip = make_zip({{stored, "<x/>"}});
    auto p = open_pkg(zip);
    EXPECT_TRUE(p.has("word/document.xml")) << stored;
    EXPECT_TRUE(p.has("WORD\\DOCUMENT.xml")) << stored;
    EXPECT_EQ(read_ok(p, "word/document.xml"), "<x/>") << stored;
  }
}

// Both entries reduce to one key, and the later one in the archive replaces the earlier.
TEST(Package, LaterEntryWithSameNormalizedNameWins) {
  std::string zip = make_zip({{"word/document.xml", "first"}, {"WORD/DOCUMENT.XML", "second"}});
  auto p = open_pkg(zip);
  EXPECT_EQ(read_ok(p, "word/document.xml"), "second");
}

TEST(Package, MissingPartIsNoError) {
  std::string zip = make_zip({{"a.xml", "x"}});
  auto p = open_pkg(zip);
  EXPECT_FALSE(p.has("b.xml"));
  auto r = p.read_part("b.xml");
  ASSERT_TRUE(r);
  // Success on the outside, nothing on the inside: callers can treat optional parts as absent
  // without handling an error.
  EXPECT_FALSE(*r);
}

TEST(Package, StoredAndDeflatedEntriesRead) {
  std::string big(100000, 'q');
  std::string zip = make_zip({{"s.xml", "stored text", true}, {"d.xml", big}});
  auto p = open_pkg(zip);
  EXPECT_EQ(read_ok(p, "s.xml"), "stored text");
  EXPECT_EQ(read_ok(p, "d.xml"), big);
  // The budget is charged with the unpacked size: 11 bytes for "stored text" and 100,000 for the
  // other part, however small that one is when compressed.
  EXPECT_EQ(p.budget(), ooxml::kPackageBudget - 11 - big.size());
}

TEST(Package, PartCapIsExact) {
  wux::test::keep_freed_memory();
  const std::string over(ooxml::kPartCap + 1, ' ');
  // A view into the larger buffer, which spares a second allocation of the same size.
  const std::string_view at_cap(over.data(), ooxml::kPartCap);
  std::string zip = make_zip({{"a.xml", "", false, at_cap}, {"b.xml", "", false, over}});
  auto p = open_pkg(zip);
  EXPECT_EQ(read_ok(p, "a.xml").size(), ooxml::kPartCap);
  EXPECT_EQ(read_err(p, "b.xml"), ooxml::kTooLarge);
  EXPECT_EQ(p.budget(), ooxml::kPackageBudget - ooxml::kPartCap);  // a failed read costs nothing
}

// The budget equals four full parts. Three full reads leave room for one, and the first half part
// leaves half of that. 4.xml is then refused and costs nothing, so the second half part still fits
// and brings the budget to exactly zero.
TEST(Package, BudgetCoversAllPartsOfThePackage) {
  wux::test::keep_freed_memory();
  const std::string part(ooxml::kPartCap, ' ');
  const std::string_view half(part.data(), ooxml::kPartCap / 2);
  std::string zip = make_zip({{"1.xml", "", false, part}, {"2.xml", "", false, part}, {"3.xml", "", false, part},
                              {"4.xml", "", false, part}, {"h1.xml", "", false, half}, {"h2.xml", "", false, half},
                              {"small.xml", "x"}, {"empty.xml", ""}});
  auto p = open_pkg(zip);
  for (const char* n : {"1.xml", "2.xml", "3.xml"}) EXPECT_EQ(read_ok(p, n).size(), ooxml::kPartCap);
  EXPECT_EQ(read_ok(p, "h1.xml").size(), ooxml::kPartCap / 2);
  // 32 MiB left: a part below the per-part cap but above what remains fails.
  EXPECT_EQ(read_err(p, "4.xml"), ooxml::kTooLarge);
  EXPECT_EQ(read_ok(p, "h2.xml").size(), ooxml::kPartCap / 2);
  EXPECT_EQ(p.budget(), 0u);
  EXPECT_EQ(read_err(p, "small.xml"), ooxml::kTooLarge);
  // An empty part needs no budget, so it can be read even when nothing is left.
  EXPECT_EQ(read_ok(p, "empty.xml"), "");
}

TEST(Package, EntryFaultsCarryTheReaderDescriptions) {
  using wux::test::find_entry;
  using wux::test::put_u16;
  using wux::test::put_u32;
  const std::string base = make_zip({{"word/document.xml", "<w:document/>"}, {"z.xml", "tail"}});
  struct Case {
    const char* what;
    void (*patch)(std::string&);
    const char* want;
  } cases[] = {
      {"encrypted",
       [](std::string& z) {
         // find_entry gives the offsets of the entry's two headers. The Zip format repeats the
         // flags and the method in both, and the first two patches change both copies so that the
         // headers agree.
         auto e = find_entry(z, "word/document.xml");
         put_u16(z, e.central + 8, 1);
         put_u16(z, e.local + 6, 1);
       },
       "The Office file appears to be corrupted: unsupported Zip archive: Password required to decrypt file"},
      {"method",
       [](std::string& z) {
         auto e = find_entry(z, "word/document.xml");
         put_u16(z, e.central + 10, 12);
         put_u16(z, e.local + 8, 12);
       },
       "The Office file appears to be corrupted: unsupported Zip archive: Compression method not supported"},
      {"local signature",
       [](std::string& z) { z[find_entry(z, "word/document.xml").local + 1] = 'X'; },
       "The Office file appears to be corrupted: invalid Zip archive: Invalid local file header"},
      {"short local header",
       [](std::string& z) {
         auto e = find_entry(z, "word/document.xml");
         // The fixed part of a local header is 30 bytes. Pointing 29 bytes before the end makes
         // the reader run out of data one byte short.
         put_u32(z, e.central + 42, static_cast<std::uint32_t>(z.size() - 29));
       },
       "The Office file appears to be corrupted: i/o error: failed to fill whole buffer"},
      {"checksum",
       [](std::string& z) {
         auto e = find_entry(z, "word/document.xml");
         // The data unpacks without trouble and only then fails to match the checksum, so this
         // message names the part, in the spelling the caller used.
         put_u32(z, e.central + 16, 0xDEADBEEF);
       },
       "Failed to read Word/Document.xml from the Office file: Invalid checksum"},
  };
  for (const auto& c : cases) {
    // Patches a fresh copy, so faults do not add up from one row to the next.
    std::string z = base;
    c.patch(z);
    // Opening succeeds for these faults; they come to light when the entry is read.
    auto p = open_pkg(z);
    EXPECT_EQ(read_err(p, "Word/Document.xml"), c.want) << c.what;
    EXPECT_EQ(read_ok(p, "z.xml"), "tail") << c.what;  // the package stays usable
  }
}

TEST(Package, DamagedDeflateStreamIsAReadFault) {
  std::string z = make_zip({{"a.xml", std::string(5000, 'a') + std::string(5000, 'b')}});
  auto e = wux::test::find_entry(z, "a.xml");
  // 30 bytes of fixed header plus the five letters of "a.xml" lead to the compressed data,
  // provided the entry has no extra field.
  std::size_t data = e.local + 30 + 5;
  // The low bits of 0xFF announce a block type that deflate does not define, so decoding stops at
  // the first block.
  for (std::size_t i = 0; i < 8; ++i) z[data + i] = static_cast<char>(0xFF);
  auto p = open_pkg(z);
  std::string err = read_err(p, "a.xml");
  EXPECT_TRUE(err.starts_with("Failed to read a.xml from the Office file: ")) << err;
}

TEST(Package, BinaryPartGetsTheDecoderMessage) {
  // The explicit length keeps the zero bytes inside the string. The decoder's message, which
  // mentions the extension, comes back without a prefix.
  std::string z = make_zip({{"word/media/x.bin", std::string("\x01\x00\xff\xfe\x00\x00\x80", 7)}});
  auto p = open_pkg(z);
  EXPECT_TRUE(read_err(p, "word/media/x.bin").starts_with("Binary file (.bin)"));
}

TEST(Package, OpenFailsOnTruncatedArchive) {
  std::string z = make_zip({{"word/document.xml", "<x/>"}});
  // The record that closes a Zip file takes 22 bytes when it has no comment, so 30 bytes remove it
  // and the end of the directory before it.
  z.resize(z.size() - 30);
  auto p = ooxml::Package::open(z);
  ASSERT_FALSE(p);
  // open gives the bare archive text; the sentence about a corrupted Office file is seen only in
  // the result of extract_package.
  EXPECT_TRUE(p.error().starts_with("invalid Zip archive: ")) << p.error();
  EXPECT_FALSE(ooxml::Package::open(std::string_view("PK\x03\x04", 4)));
}

TEST(Package, NumberedParts) {
  std::vector<ZipPart> parts;
  for (const char* n : {"ppt/slides/slide10.xml", "ppt/slides/slide2.xml", "ppt/slides/slide1.xml",
                        "ppt/slides/slide.xml", "ppt/slides/slideA.xml", "ppt/slides/slide-1.xml",
                        "ppt/slides/slide+3.xml", "ppt/slides/slide+.xml", "ppt/slides/_rels/slide1.xml.rels",
                        "ppt/slides/slide1a.xml", "ppt/slides/slide99999999999999999999.xml"})
    parts.push_back({n, "x"});
  std::string z = make_zip(parts);
  auto p = open_pkg(z);
  // Sorted by value, so 10 comes last, and a plus sign is accepted, which places "+3" after 2.
  // Names without digits, with a minus, with letters before or after the digits, or with a number
  // too large for 64 bits are left out, as is the file under _rels.
  EXPECT_EQ(p.numbered_parts("ppt/slides/slide"),
            (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide+3.xml",
                                      "ppt/slides/slide10.xml"}));
  EXPECT_TRUE(p.numbered_parts("xl/worksheets/sheet").empty());
}

// The prefix is ignored and the case is not. The first attribute with the right local name
// decides: if its value has an unknown entity the result is empty, and the later "val" is not
// tried. A word without a value is skipped over.
TEST(Attr, ByLocalNameWithEscapes) {
  struct Case {
    const char* tag;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {R"(<e w:val="a&amp;b"/>)", "val", "a&b"},
      {R"(<e a:val="x"/>)", "val", "x"},
      {R"(<e val="x"/>)", "val", "x"},
      {R"(<e xmlns:w="ns"/>)", "w", "ns"},
      {R"(<e w:val="&foo;" val="later"/>)", "val", std::nullopt},
      {R"(<e w:Val="x"/>)", "val", std::nullopt},
      {R"(<e broken w:val='ok'/>)", "val", "ok"},
      {R"(<e/>)", "val", std::nullopt},
  };
  for (const auto& c : cases) {
    ooxml::xml::Reader r(c.tag);
    auto ev = r.next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ooxml::attr(ev->tag, c.name), c.want) << c.tag;
  }
}

// A plain id is a different attribute in these formats, so only a prefixed one counts, whatever
// the prefix. As with attr, a first match with a bad value ends the search.
TEST(RelId, PrefixedIdOnly) {
  struct Case {
    const char* tag;
    std::optional<std::string> want;
  } cases[] = {
      {R"(<sheet name="a" r:id="rId3"/>)", "rId3"},
      {R"(<sheet id="rId3"/>)", std::nullopt},
      {R"(<sheet id="x" rel:id="rId7"/>)", "rId7"},
      {R"(<sheet r:id="&bad;" q:id="rId1"/>)", std::nullopt},
      {R"(<sheet r:idx="1"/>)", std::nullopt},
  };
  for (const auto& c : cases) {
    ooxml::xml::Reader r(c.tag);
    auto ev = r.next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ooxml::rel_id(ev->tag), c.want) << c.tag;
  }
}

// Five names are known, and numbers are decimal or hexadecimal with a small x. Zero, surrogates,
// values above 0x10FFFF and signs add nothing. The last row is 2^32 + 65, which would turn into
// "A" if the number wrapped at 32 bits.
TEST(PushRef, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"amp", "&"},      {"lt", "<"},    {"gt", ">"},        {"quot", "\""},  {"apos", "'"},
               {"#65", "A"},      {"#x41", "A"},  {"#x1F600", "\xF0\x9F\x98\x80"}, {"#X41", ""},
               {"#0", ""},        {"#xD800", ""}, {"#x110000", ""},   {"#", ""},       {"nbsp", ""},
               {"#+65", ""},      {"#4294967361", ""}};
  for (const auto& c : cases) {
    // Begins with a character already present to show that push_ref appends and does not
    // overwrite.
    std::string out = "<";
    ooxml::push_ref(out, c.name);
    EXPECT_EQ(out, std::string("<") + c.want) << c.name;
  }
}

TEST(Rels, PartNamesAndTargets) {
  // The _rels folder goes directly beside the part, or to the root when the part has no folder.
  EXPECT_EQ(ooxml::rels_part_name("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
  EXPECT_EQ(ooxml::rels_part_name("ppt/presentation.xml"), "ppt/_rels/presentation.xml.rels");
  EXPECT_EQ(ooxml::rels_part_name("foo.xml"), "_rels/foo.xml.rels");
  EXPECT_EQ(ooxml::rels_part_name("/foo.xml"), "_rels/foo.xml.rels");
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {{"worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
               {"./worksheets//sheet1.xml", "xl/worksheets/sheet1.xml"},
               {"../customXml/item1.xml", "customXml/item1.xml"},
               {"../../x.xml", "x.xml"},
               {"/xl/worksheets/sheet2.xml", "xl/worksheets/sheet2.xml"},
               {"/xl/../a.xml", "xl/../a.xml"},
               {"a%20b.xml", "xl/a%20b.xml"}};
  // Relative targets start from the folder of the source part. Empty and "." segments vanish, and
  // ".." stops at the root, so "../../x.xml" gives "x.xml". A target with a leading slash only
  // loses that slash and keeps its "..". Percent escapes are not decoded.
  for (const auto& c : cases) EXPECT_EQ(ooxml::resolve_target("xl/workbook.xml", c.target), c.want) << c.target;
  EXPECT_EQ(ooxml::resolve_target("foo.xml", "a/b.xml"), "a/b.xml");
}

TEST(Rels, ReadRels) {
  // External links are dropped only for the exact spelling "External", so rId3 stays. Entries
  // lacking an id or a target are skipped, the later of two equal ids wins, and prefixed names are
  // accepted.
  const char* rels = R"(<?xml version="1.0"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Target="worksheets/sheet1.xml" Type="t"/>
  <Relationship Id="rId2" Target="http://example.com" TargetMode="External"/>
  <Relationship Id="rId3" Target="ext.xml" TargetMode="external"/>
  <Relationship Target="noid.xml"/>
  <Relationship Id="rId4"/>
  <Relationship Id="rId5" Target="a.xml"/><Relationship Id="rId5" Target="b.xml"/>
  <p:Relationship p:Id="rId6" p:Target="/xl/styles.xml"></p:Relationship>
</Relationships>)";
  // The relationship part is stored under "XL/" and still found from "xl/". bad/x.xml itself is
  // not in the archive; only its relationship part is needed.
  std::string z = make_zip({{"xl/workbook.xml", "<w/>"}, {"XL/_rels/workbook.xml.rels", rels},
                            {"bad/_rels/x.xml.rels", "<Relationships><Relationship></Relationships>"}});
  auto p = open_pkg(z);
  auto got = p.read_rels("xl/workbook.xml");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (ooxml::Relationships{{"rId1", "xl/worksheets/sheet1.xml"},
                                        {"rId3", "xl/ext.xml"},
                                        {"rId5", "xl/b.xml"},
                                        {"rId6", "xl/styles.xml"}}));
  auto none = p.read_rels("word/document.xml");
  ASSERT_TRUE(none);
  // A part without relationships gives an empty table, so callers can look up ids without a
  // special case.
  EXPECT_TRUE(none->empty());
  auto bad = p.read_rels("bad/x.xml");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("The Office file contains malformed XML: ")) << bad.error();
}

}  // namespace

namespace {

namespace zip = ooxml::zip;

TEST(ZipRead, DeflatedPartsWhateverTheirDeclaredSize) {
  // Parts are inflated whole into room for their declared size; a part that is larger than
  // declared, or larger than the cap, must still come out as streaming gives it: all of it,
  // or exactly one byte past the cap.
  std::string data;
  // Varied text, for example "<w:t>1 919</w:t>" for i = 1, so that the data is not one repeated
  // byte. The resize below makes it exactly 5000 bytes.
  for (int i = 0; data.size() < 5000; ++i) data += fmt::format("<w:t>{} {}</w:t>", i, i * 7919 % 1000);
  data.resize(5000);
  struct Case {
    const char* what;
    std::int64_t declared;  // -1: as written
    std::uint64_t limit;
    // When over is set this is limit + 1: a limit of 1000 yields 1001 bytes, and a limit of 0
    // yields one.
    std::size_t want_size;
    bool over;
  } cases[] = {
      {"as written", -1, 100000, 5000, false},
      {"declared zero", 0, 100000, 5000, false},
      {"declared one short", 4999, 100000, 5000, false},
      {"declared larger", 90000, 100000, 5000, false},
      {"declared all ones", 0xFFFFFFFF, 100000, 5000, false},
      {"exactly at the cap", -1, 5000, 5000, false},
      {"one past the cap", -1, 4999, 5000, true},
      {"far past the cap", -1, 1000, 1001, true},
      {"far past the cap, declared zero", 0, 1000, 1001, true},
      {"far past the cap, declared larger", 90000, 1000, 1001, true},
      {"empty cap", -1, 0, 1, true},
  };
  for (const auto& c : cases) {
    std::string z = make_zip({{"a.xml", data}});
    // Changes the unpacked size in the central directory only, leaving the data and its checksum
    // as they were. The declared size may guide how much room is reserved but must not decide the
    // result.
    if (c.declared >= 0) wux::test::put_u32(z, wux::test::find_entry(z, "a.xml").central + 24, static_cast<std::uint32_t>(c.declared));
    auto ar = zip::Archive::open(z);
    ASSERT_TRUE(ar) << c.what;
    auto got = ar->read(0, c.limit);
    ASSERT_TRUE(got) << c.what << ": " << got.error().text;
    EXPECT_EQ(got->over_limit, c.over) << c.what;
    // Going over the limit is a successful read with a flag set, not an error; the caller has to
    // look at over_limit.
    EXPECT_EQ(got->data, data.substr(0, c.want_size)) << c.what;
  }
}

TEST(ZipRead, DeflateFaultsKeepTheirTexts) {
  const std::string data(5000, 'a');
  struct Case {
    const char* what;
    // data_at is the first compressed byte of the entry and central the start of its directory
    // record.
    void (*patch)(std::string& z, std::size_t data_at, std::size_t central);
    const char* want;
  } cases[] = {
      {"invalid block type", [](std::string& z, std::size_t at, std::size_t) { z[at] = '\x07'; }, "invalid block type"},
      {"stored block lengths",
       [](std::string& z, std::size_t at, std::size_t) {
         // Declares a final stored block. Its two length fields must be bitwise complements;
         // 0x5678 and 0x1234 are not.
         z[at] = '\x01';
         wux::test::put_u32(z, at + 1, 0x12345678);
       },
       "invalid stored block lengths"},
      // The stream ends early: what came out is judged by the checksum.
      {"cut stream",
       [](std::string& z, std::size_t, std::size_t central) { wux::test::put_u32(z, central + 20, 3); },
       "Invalid checksum"},
      {"no data", [](std::string& z, std::size_t, std::size_t central) { wux::test::put_u32(z, central + 20, 0); },
       "Invalid checksum"},
  };
  for (const auto& c : cases) {
    std::string z = make_zip({{"a.xml", data}});
    auto e = wux::test::find_entry(z, "a.xml");
    // Reads a little-endian 16-bit field. The casts to unsigned char prevent bytes of 0x80 and
    // above from being extended with sign bits.
    auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(z[at]) | static_cast<unsigned char>(z[at + 1]) << 8); };
    // The compressed data follows the 30 fixed bytes, the name and the extra field, whose lengths
    // are stored at 26 and 28.
    c.patch(z, e.local + 30 + u16(e.local + 26) + u16(e.local + 28), e.central);
    auto ar = zip::Archive::open(z);
    ASSERT_TRUE(ar) << c.what;
    auto got = ar->read(0, 100000);
    ASSERT_FALSE(got) << c.what;
    // The Read kind covers faults found while unpacking, including a wrong checksum.
    EXPECT_EQ(got.error().kind, zip::ReadError::Kind::Read) << c.what;
    EXPECT_EQ(got.error().text, c.want) << c.what;
  }
}

TEST(Package, PartTextIsWhatTheTextDecoderGives) {
  // Well-formed UTF-8 parts are taken as they are; everything else the decoder sees, so
  // each case must read as the decoder decodes it.
  const std::string long_ascii(9000, 'x');
  // Covers valid UTF-8 up to its outer limits, byte order marks, UTF-16 with and without a mark,
  // zero bytes, escape sequences, and malformed UTF-8: overlong forms, surrogates, values that are
  // too large and characters cut short. Strings with zero bytes need an explicit length. The long
  // rows put the deciding byte 9000 bytes in, where a look at the beginning alone would miss it.
  const std::string cases[] = {
      "",
      "<a>plain</a>",
      "<a>\xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9 \xF0\x9F\x98\x80 \xE0\xA0\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF</a>",
      "\xEF\xBB\xBF<a>mark</a>",
      "<a>mark \xEF\xBB\xBF inside</a>",
      std::string("\xFF\xFE<\0a\0>\0", 8),
      std::string("<\0a\0>\0x\0<\0/\0a\0>\0", 16),
      std::string("<a>nul\0inside</a>", 17),
      long_ascii + std::string("\0", 1) + "tail",
      "<a>\x1B$B$3$s\x1B(B</a>",
      "<a>\x1B lone escape</a>",
      "<a>caf\xE9</a>",
      "<a>\x80</a>",
      "<a>\xC0\xAF</a>",
      "<a>\xED\xA0\x80</a>",
      "<a>\xF4\x90\x80\x80</a>",
      "<a>cut \xE4\xB8",
      "<a>cut \xC3",
      "<a>\xE4" "a</a>",
      long_ascii + "\xE4\xB8\xAD",
  };
  std::vector<ZipPart> parts;
  for (std::size_t i = 0; i < std::size(cases); ++i) parts.push_back({fmt::format("p{}.xml", i), cases[i]});
  std::string z = make_zip(parts);
  auto p = open_pkg(z);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = fmt::format("p{}.xml", i);
    auto got = p.read_part(name);
    // Receives the same name as the read, since the decoder's message can depend on the extension.
    auto want = wux::text_extract::encoding::decode_text(name, cases[i]);
    // Success or failure has to agree first, because the lines below open the matching side of
    // both results.
    ASSERT_EQ(got.has_value(), want.has_value()) << i;
    if (want) EXPECT_EQ(**got, *want) << i;
    else EXPECT_EQ(got.error(), want.error()) << i;
  }
}

}  // namespace
