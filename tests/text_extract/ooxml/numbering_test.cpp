/*
 * Covers list numbering from the bottom up: formatting one number, loading definitions and style
 * links from XML, producing labels, and placing them in body text. Numbering carries both the
 * loaded definitions and the running counts, so asking for a label changes what the next one will
 * be, and the order of calls within a test matters. The helpers write numbering XML from strings,
 * which lets tests pass values that are not valid numbers.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/text_extract/ooxml/body.h"
#include "src/text_extract/ooxml/number_format.h"
#include "src/text_extract/ooxml/numbering.h"
#include "support/zip_writer.h"

namespace ooxml = wux::text_extract::ooxml;
namespace nf = wux::text_extract::number_format;
using ooxml::numbering::Numbering;

namespace {

// start is text so that unparsable and extreme values can be written. extra is raw XML placed last
// inside the level, used here for lvlRestart.
std::string lvl(int ilvl, std::string_view fmt, std::string_view text, std::string_view start = "1",
                std::string_view extra = "") {
  return fmt::format(R"(<w:lvl w:ilvl="{}"><w:start w:val="{}"/><w:numFmt w:val="{}"/><w:lvlText w:val="{}"/>{}</w:lvl>)",
                     ilvl, start, fmt, text, extra);
}
std::string abstract(std::string_view id, std::string_view levels) {
  return fmt::format(R"(<w:abstractNum w:abstractNumId="{}">{}</w:abstractNum>)", id, levels);
}
// abs need not name an existing definition, and overrides is raw XML inside the instance.
std::string num(std::string_view id, std::string_view abs, std::string_view overrides = "") {
  return fmt::format(R"(<w:num w:numId="{}"><w:abstractNumId w:val="{}"/>{}</w:num>)", id, abs, overrides);
}
std::string part(std::string_view inner) {
  return fmt::format("<w:numbering {}>{}</w:numbering>", wux::test::kW, inner);
}

// Uses EXPECT because the fatal ASSERT macros only work in functions that return void.
Numbering load(std::string_view inner) {
  Numbering n;
  auto st = n.load_definitions(part(inner));
  EXPECT_TRUE(st) << st.error();
  return n;
}

// Labels for a sequence of (instance, level) paragraphs, "-" for none.
std::string labels(Numbering& n, std::vector<std::pair<std::string, int>> paras) {
  std::string out;
  for (auto& [id, level] : paras) {
    if (!out.empty()) out += " ";
    // Advances the count held in n, so a second call of labels on the same object carries on where
    // the first stopped.
    out += n.next_label(id, static_cast<std::uint8_t>(level)).value_or("-");
  }
  return out;
}

// Letters repeat instead of counting in base 26: for 28, 27 % 26 picks B and 27 / 26 + 1 gives two
// of them, "BB". Roman numerals cover 1 to 3999; zero, negatives and 4000 come out in decimal.
// decimalZero pads single digits but not -5, and unknown format names mean decimal.
TEST(NumberFormat, Table) {
  struct Case {
    const char* fmt;
    std::int64_t n;
    const char* want;
  } cases[] = {
      {"decimalZero", 7, "07"},     {"decimalZero", 0, "00"},   {"decimalZero", 123, "123"},
      {"decimalZero", -5, "-5"},    {"upperRoman", 1999, "MCMXCIX"}, {"lowerRoman", 4, "iv"},
      {"upperRoman", 0, "0"},       {"upperRoman", 4000, "4000"},    {"upperLetter", 1, "A"},
      {"upperLetter", 26, "Z"},     {"upperLetter", 27, "AA"},       {"upperLetter", 28, "BB"},
      {"upperLetter", 53, "AAA"},   {"lowerLetter", 28, "bb"},       {"upperLetter", 0, "0"},
      {"upperLetter", -3, "-3"},    {"decimal", -12, "-12"},         {"", 5, "5"},
      {"ordinal", 3, "3"},          {"bullet", 2, "2"},
      {"upperLetter", INT64_MAX, "9223372036854775807"},  // bounded: decimal, not 3.5e17 letters
      {"decimalZero", INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(nf::format_number(c.fmt, c.n), c.want) << c.fmt << " " << c.n;
  // 1664 is Z written 64 times, so the result must not exceed 64 characters at this size.
  EXPECT_LE(nf::format_number("upperLetter", 26 * 64).size(), 64u);
}

TEST(NumberingLabels, MultiLevelCounting) {
  auto n = load(abstract("1", lvl(0, "decimal", "%1.") + lvl(1, "decimal", "%1.%2.")) + num("7", "1"));
  // Returning to level 0 restarts level 1, which is why the last label is "2.1." and not "2.3.".
  EXPECT_EQ(labels(n, {{"7", 0}, {"7", 1}, {"7", 1}, {"7", 0}, {"7", 1}}), "1. 1.1. 1.2. 2. 2.1.");
}

TEST(NumberingLabels, UntouchedParentShowsItsStart) {
  auto n = load(abstract("1", lvl(0, "decimal", "%1.") + lvl(1, "decimal", "%1.%2.")) + num("7", "1"));
  // Level 0 has had no paragraph yet, so %1 shows its start value, 1.
  EXPECT_EQ(labels(n, {{"7", 1}}), "1.1.");
}

TEST(NumberingLabels, RestartZeroNeverRestarts) {
  auto n = load(abstract("1", lvl(0, "decimal", "%1") + lvl(1, "decimal", "%1.%2", "1", R"(<w:lvlRestart w:val="0"/>)")) +
                num("7", "1"));
  // With lvlRestart 0 the inner level counts on across its parent: two items under 1, then "2.3".
  EXPECT_EQ(labels(n, {{"7", 0}, {"7", 1}, {"7", 1}, {"7", 0}, {"7", 1}}), "1 1.1 1.2 2 2.3");
}

TEST(NumberingLabels, InstancesShareCountsUnlessTheyOverrideTheStart) {
  auto n = load(abstract("1", lvl(0, "decimal", "%1.")) + num("1", "1") + num("2", "1") +
                num("3", "1", R"(<w:lvlOverride w:ilvl="0"><w:startOverride w:val="1"/></w:lvlOverride>)"));
  // Instances 1 and 2 continue one count because they share a definition. Instance 3 sets that
  // same count back to 1 at its first use and not at its second. Instance 1 then gets 3, following
  // instance 3's 2; with separate counts it would have been 4.
  EXPECT_EQ(labels(n, {{"1", 0}, {"1", 0}, {"2", 0}, {"3", 0}, {"3", 0}, {"1", 0}}), "1. 2. 3. 1. 2. 3.");
}

TEST(NumberingLabels, LevelOverrideReplacesTheLevel) {
  auto n = load(abstract("1", lvl(0, "decimal", "%1.")) +
                num("2", "1", R"(<w:lvlOverride w:ilvl="0">)" + lvl(0, "upperLetter", "(%1)") + "</w:lvlOverride>"));
  // The level inside the override supplies both format and template, so the "%1." of the shared
  // definition no longer shows.
  EXPECT_EQ(labels(n, {{"2", 0}, {"2", 0}}), "(A) (B)");
}

TEST(NumberingLabels, FormatsAndTemplates) {
  auto n = load(abstract("1", lvl(0, "bullet", "o") + lvl(1, "none", "%2") + lvl(2, "lowerRoman", "(%3)") +
                                  lvl(3, "decimal", "%0 100%") + lvl(4, "upperLetter", "%5") +
                                  lvl(5, "decimalZero", "%6")) +
                num("1", "1") + num("9", "404"));
  // A bullet gives a fixed dot whatever its level text is, and format "none" gives no label at
  // all.
  EXPECT_EQ(labels(n, {{"1", 0}, {"1", 1}, {"1", 2}, {"1", 2}, {"1", 2}, {"1", 2}}), "\u2022 - (i) (ii) (iii) (iv)");
  // %0 names no level and the last % has no digit after it, so both are kept as plain text.
  EXPECT_EQ(labels(n, {{"1", 3}}), "%0 100%");
  EXPECT_EQ(labels(n, {{"1", 6}}), "-");  // a level the definition never gave
  // Instance 9 exists but points to a definition that does not; the other id is not defined at
  // all. Neither is an error.
  EXPECT_EQ(labels(n, {{"9", 0}, {"unknown", 0}}), "- -");
  // 27 calls here, so the one below is the 28th. The next loop makes six calls in the same way,
  // leading up to "07".
  for (int i = 1; i < 28; ++i) n.next_label("1", 4);
  EXPECT_EQ(n.next_label("1", 4), "BB");
  for (int i = 1; i < 7; ++i) n.next_label("1", 5);
  EXPECT_EQ(n.next_label("1", 5), "07");
  EXPECT_EQ(labels(n, {{"1", 200}}), "-");  // clamped to level 8
}

TEST(NumberingLabels, ExtremeStartValuesDoNotOverflow) {
  auto n = load(abstract("1", lvl(0, "decimal", "%1", "-9223372036854775808") + lvl(1, "decimal", "%2", "9223372036854775807") +
                                  lvl(2, "upperLetter", "%3", "9223372036854775807")) +
                num("1", "1"));
  // The first label is the start value itself, even at the lowest 64-bit number.
  EXPECT_EQ(labels(n, {{"1", 0}}), "-9223372036854775808");
  // At the highest value the count stays put instead of wrapping round to a negative number.
  EXPECT_EQ(labels(n, {{"1", 1}, {"1", 1}}), "9223372036854775807 9223372036854775807");
  // A number this large is written in decimal, since letters would need an impossibly long string.
  EXPECT_EQ(labels(n, {{"1", 2}}), "9223372036854775807");
}

TEST(NumberingDefinitions, ValueParsing) {
  using namespace ooxml::numbering;
  // Compares the optional with a value: an empty optional is never equal to 0, so this also proves
  // that "0" was accepted.
  EXPECT_EQ(level_index("0"), 0u);
  EXPECT_EQ(level_index("8"), 8u);
  EXPECT_EQ(level_index("+3"), 3u);
  EXPECT_EQ(level_index("03"), 3u);
  // Nine levels exist, 0 to 8, so "9" is refused and not clamped. A leading plus or zero is fine,
  // a minus or space is not.
  for (const char* bad : {"9", "-1", " 3", "x", ""}) EXPECT_FALSE(level_index(bad)) << bad;
  EXPECT_FALSE(level_index(std::nullopt));
  EXPECT_EQ(parse_signed("-2"), -2);
  EXPECT_EQ(parse_signed("+5"), 5);
  // The complete string has to be a number, so "5x" is not read as 5. The last value is one more
  // than a signed 64-bit integer can hold.
  for (const char* bad : {"5x", "-", "", "9223372036854775808"}) EXPECT_FALSE(parse_signed(bad)) << bad;
  EXPECT_EQ(parse_unsigned("0"), 0u);
  EXPECT_FALSE(parse_unsigned("-1"));
}

TEST(NumberingDefinitions, RecordsAndDefaults) {
  // One input with several defects: an unparsable start and restart, a level index of 9, a level
  // without index around a valid one, an instance without definition, a bad start override and a
  // definition without id.
  auto n = load(abstract("a", lvl(0, "decimal", "%1", "5x", R"(<w:lvlRestart w:val="-1"/>)") +
                                  lvl(9, "decimal", "%9") + "<w:lvl>" + lvl(1, "decimal", "x") + "</w:lvl>") +
                R"(<w:num w:numId="n"/>)" +
                num("o", "a", R"(<w:lvlOverride w:ilvl="0"><w:startOverride w:val="bad"/></w:lvlOverride>)") +
                R"(<w:abstractNum><w:lvl w:ilvl="0"/></w:abstractNum>)");
  ASSERT_TRUE(n.abstracts.contains("a"));
  const auto& a = n.abstracts["a"];
  // "5x" gives 0, neither the 5 it begins with nor the usual 1.
  EXPECT_EQ(a[0].start, 0);
  EXPECT_FALSE(a[0].restart);
  EXPECT_EQ(a[0].format, "decimal");
  // Level 9 was discarded while loading and did not end up in the last slot. next_label treats
  // large levels differently and clamps them.
  EXPECT_EQ(a[8].format, "");
  // The valid level is recorded although it sits inside one that has no index.
  EXPECT_EQ(a[1].text, "x");
  EXPECT_EQ(n.nums.at("n").abstract_id, "");
  EXPECT_TRUE(n.nums.at("o").start_overrides.empty());
  // The definition without an id left no entry behind. The lookup above used a key already known
  // to exist, so it added none either.
  EXPECT_EQ(n.abstracts.size(), 1u);
}

TEST(NumberingDefinitions, BrokenPartKeepsFinishedDefinitions) {
  Numbering n;
  std::string xml = part(abstract("1", lvl(0, "decimal", "%1.")) + num("1", "1") + abstract("2", lvl(0, "decimal", "%1)")));
  // The three closing tags take 38 characters; the other two are the "/>" of lvlText. Definition 2
  // is therefore still open when the input goes wrong.
  xml.resize(xml.size() - 40);
  xml += "</w:bogus>";
  auto st = n.load_definitions(xml);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("The Office file contains malformed XML: "));
  // Loading reports failure, yet the list completed before the fault can be used.
  EXPECT_EQ(n.next_label("1", 0), "1.");
  EXPECT_FALSE(n.abstracts.contains("2"));
}

TEST(NumberingStyles, LinksFollowBasedOnChains) {
  std::string styles = fmt::format("<w:styles {}>", wux::test::kW);
  styles += R"(<w:style w:type="paragraph" w:styleId="Numbered"><w:pPr><w:numPr><w:ilvl w:val="2"/><w:numId w:val="5"/></w:numPr></w:pPr></w:style>)";
  styles += R"(<w:style w:type="paragraph" w:styleId="Child"><w:basedOn w:val="Numbered"/></w:style>)";
  styles += R"(<w:style w:type="character" w:styleId="Char"><w:numId w:val="6"/></w:style>)";
  styles += R"(<w:style w:styleId="NoType"><w:numId w:val="6"/></w:style>)";
  // A style based on itself must end the search and simply have no link.
  styles += R"(<w:style w:type="paragraph" w:styleId="Loop"><w:basedOn w:val="Loop"/></w:style>)";
  styles += R"(<w:style w:type="paragraph" w:styleId="Orphan"><w:basedOn w:val="Missing"/></w:style>)";
  // S0 based on S1 ... S15 based on Numbered: Numbered is the 16th ancestor of S0.
  for (int i = 0; i < 16; ++i)
    styles += fmt::format(R"(<w:style w:type="paragraph" w:styleId="S{}"><w:basedOn w:val="{}"/></w:style>)", i,
                          i == 15 ? std::string("Numbered") : fmt::format("S{}", i + 1));
  styles += "</w:styles>";
  Numbering n;
  ASSERT_TRUE(n.load_styles(styles));
  ASSERT_TRUE(n.style_links.contains("Child"));
  EXPECT_EQ(n.style_links["Child"].num_id, "5");
  // The child inherits the level along with the instance id.
  EXPECT_EQ(n.style_links["Child"].level, 2);
  // S1 reaches Numbered as its 15th ancestor and still gets the link; for S0 it is the 16th, one
  // step too far, so S0 is among those without a link below.
  EXPECT_TRUE(n.style_links.contains("S1"));
  for (const char* none : {"Char", "NoType", "Loop", "Orphan", "S0"}) EXPECT_FALSE(n.style_links.contains(none)) << none;

  Numbering broken;
  EXPECT_FALSE(broken.load_styles(styles.substr(0, styles.size() - 20) + "</w:x>"));
  // Broken styles leave no links at all, not even for the styles closed before the fault. This
  // differs from load_definitions, which keeps what was finished.
  EXPECT_TRUE(broken.style_links.empty());
}

TEST(NumberingInBody, LabelsFromOwnIdStyleAndOff) {
  auto n = load(abstract("1", lvl(0, "decimal", "%1.") + lvl(1, "lowerLetter", "%2)")) + num("3", "1"));
  // Sets the link directly, without a styles part: paragraphs in this style belong to list 3 at
  // level 1.
  n.style_links["ListPara"] = {"3", 1};
  auto p = [](std::string_view ppr, std::string_view text) {
    return fmt::format("<w:p><w:pPr>{}</w:pPr><w:r><w:t>{}</w:t></w:r></w:p>", ppr, text);
  };
  std::string xml = wux::test::docx_document(
      p(R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="3"/></w:numPr>)", "one") +
      p(R"(<w:numPr><w:numId w:val="3"/></w:numPr>)", "two") + p(R"(<w:pStyle w:val="ListPara"/>)", "sub") +
      p(R"(<w:pStyle w:val="ListPara"/><w:numPr><w:ilvl w:val="0"/></w:numPr>)", "three") +
      p(R"(<w:pStyle w:val="ListPara"/><w:numPr><w:numId w:val="0"/></w:numPr>)", "off") +
      p(R"(<w:pStyle w:val="ListPara"/><w:numPr><w:numId/></w:numPr>)", "bare") +
      p(R"(<w:pStyle w:val="ListPara"/><w:numPr><w:numId w:val="99"/></w:numPr>)", "unknown") +
      p(R"(<w:numPr><w:numId w:val="3"/></w:numPr><w:rPr><w:vanish/><w:caps/></w:rPr>)", "four"));
  auto got = ooxml::body::to_text(xml, &n);
  ASSERT_TRUE(got) << got.error();
  // "two" has no level and so uses 0. "three" overrides only the level and takes the list from its
  // style. An id of 0, an id without a value and an unknown id each suppress the label without
  // touching the count, so "four" gets 4. The hidden mark in its paragraph properties does not
  // hide the text.
  EXPECT_EQ(*got, "1. one\n2. two\na) sub\n3. three\noff\nbare\nunknown\n4. four\n");
  auto plain = ooxml::body::to_text(xml, nullptr);
  ASSERT_TRUE(plain);
  // Without numbering the same body gives the same lines, only unlabelled.
  EXPECT_EQ(*plain, "one\ntwo\nsub\nthree\noff\nbare\nunknown\nfour\n");
}

}  // namespace
