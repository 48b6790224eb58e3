#include <gtest/gtest.h>

#include "src/text_extract/legacy_doc/legacy_extract.h"
#include "src/text_extract/legacy_doc/word.h"
#include "text_extract/legacy/cfb_writer.h"
#include "text_extract/legacy/doc_writer.h"

namespace wux::text_extract::legacy_doc {
namespace {

using namespace wux::test;

Result<std::string> read(const DocSpec& spec) { return legacy::extract_compound("a.doc", write_doc(spec)); }

std::string text_of(const DocSpec& spec) {
  auto r = read(spec);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : "";
}

TEST(LegacyWord, VersionEncryptionAndStructureMessages) {
  struct Case {
    std::string name;
    DocSpec spec;
    std::string_view want;
  };
  std::vector<Case> cases;
  DocSpec word6 = simple_doc(u"x");
  word6.nfib = 0x00C0;
  cases.push_back({"word 6", word6, kWord6Message});
  DocSpec encrypted = simple_doc(u"x");
  encrypted.flags = 0x0100;
  cases.push_back({"encrypted", encrypted, kPasswordMessage});
  DocSpec gap = simple_doc(u"x");
  gap.clx_raw = true;
  gap.clx = std::string("\x02\x10\0\0\0\x01\0\0\0\x02\0\0\0\0\0\0\x04\0\0\0\0", 21);
  cases.push_back({"piece at cp 1", gap, kCorruptedMessage});
  DocSpec no_pcdt = simple_doc(u"x");
  no_pcdt.clx_raw = true;
  no_pcdt.clx = std::string("\x01\x01\0\x55", 4);
  cases.push_back({"no pcdt", no_pcdt, kCorruptedMessage});
  DocSpec one_table = simple_doc(u"x");
  one_table.flags = 0x0200;  // names 1Table, which the writer then stores
  for (auto& c : cases) {
    auto r = read(c.spec);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_EQ(text_of(one_table), "x");
  std::string table;
  const std::string wd = doc_word_stream(simple_doc(u"x"), &table);
  auto missing = legacy::extract_compound("a.doc", write_cfb({{"WordDocument", wd}, {"1Table", table}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kCorruptedMessage);
  std::string bad_ident = wd;
  bad_ident[0] = 0;
  auto ident = legacy::extract_compound("a.doc", write_cfb({{"WordDocument", bad_ident}, {"0Table", table}}));
  ASSERT_FALSE(ident);
  EXPECT_EQ(ident.error(), kCorruptedMessage);
}

TEST(LegacyWord, CompressedText) {
  DocSpec d = simple_doc(u"\x93quoted\x94 \x80\r");
  d.compressed = true;
  EXPECT_EQ(text_of(d), "\u201Cquoted\u201D \u0080");
}

TEST(LegacyWord, RenderingOfFieldsTablesAndSpecialCharacters) {
  struct Case {
    std::u16string text;
    std::string want;
  };
  const Case cases[] = {
      {u"see \x13 HYPERLINK \"http://x\" \x14the link\x15 now\r", "see the link now"},
      {u"a\x13 EMBED Equation.3 \x15 b\r", "a[equation] b"},
      {u"a\x13 EMBED Excel.Sheet.8 \x14result text\x15 b\r", "a[embedded object] b"},
      {u"a\x13 embed \x15 b\r", "a[embedded object] b"},
      {u"a\x13 EMBED Equat \x15 b\r", "a[embedded object] b"},
      {u"A\x07" u"B\x07\x07" u"C\r", "A\tB\nC"},
      {u"x\x01y\x08z\x1E-\x0Bq\x09t\x00A0u\r", "x[image]y[drawing]z--\nq\tt u"},
      {u"outer \x13 IF \x13 EMBED Equation.3 \x15 \x14kept\x15 end\r", "outer kept end"},
      {u"unbalanced\x15 end\x13 open", "unbalanced end"},
      {u"\xD83D\xDE00 \xD83Dx \xDE00\r", "\U0001F600 \uFFFDx \uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(simple_doc(c.text)), c.want) << c.want;
}

TEST(LegacyWord, HostileFieldNestingStaysLinear) {
  std::u16string text(200000, u'\x13');
  text += u"tail";
  EXPECT_EQ(text_of(simple_doc(text)), "");
}

TEST(LegacyWord, CharacterFormatting) {
  // x, superscript 2, paragraph mark; hidden and deleted text; caps.
  DocSpec d = simple_doc(u"x2\rhidden\rdel keep\rabc \u00DF\r");
  d.runs = {{1, 2, sprm_u8(0x2A48, 1)},
            {3, 10, sprm_u8(0x083C, 0x81)},  // "hidden\r", its paragraph mark included
            {10, 14, sprm_u8(0x0800, 1)},
            {19, 24, sprm_u8(0x083B, 1)},
            {14, 15, sprm_u8(0x083C, 0x80)}};
  EXPECT_EQ(text_of(d), "x^(2)\nkeep\nABC \u00DF");
}

TEST(LegacyWord, SymbolFonts) {
  DocSpec d = simple_doc(u"\xF061" u"a`\r\x41\r\x41\r");
  d.fonts = {u"Times New Roman", u" SYMBOL "};
  d.runs = {{0, 4, sprm_u16(0x4A4F, 1)},
            {4, 5, sprm(0x6A09, std::string("\x00\x00\x41\x00", 4))},
            {6, 7, sprm(0x6A09, std::string("\x00\x00\x61\xF0", 4))}};
  EXPECT_EQ(text_of(d), "\u03B1\u03B1\nA");
}

TEST(LegacyWord, PartsAndSections) {
  // main "Body\r", footnote "Note\r", headers "Head\rHead\r", endnote "End\r", text box "Box\r"
  DocSpec d = simple_doc(u"Body\rNote\rHead\rHead\rEnd\rBox\r");
  d.ccp_text = 5;
  d.ccp_ftn = 5;
  d.ccp_hdd = 10;
  d.ccp_edn = 4;
  d.ccp_txbx = 4;
  EXPECT_EQ(text_of(d),
            "Body\n\n--- Footnotes ---\nNote\n\n--- Endnotes ---\nEnd\n\n--- Text boxes ---\nBox\n\n"
            "--- Headers and footers ---\nHead");
}

std::u16string paras(int n) {
  std::u16string t;
  for (int i = 0; i < n; ++i) t += u"p\r";
  return t;
}

DocSpec list_doc(int n, const std::vector<std::uint8_t>& levels, std::string lst, std::string lfo, std::int16_t ilfo = 1) {
  DocSpec d = simple_doc(paras(n));
  for (int i = 0; i < n; ++i)
    d.paras.push_back({static_cast<std::uint32_t>(2 * i), static_cast<std::uint32_t>(2 * i + 2), ilfo, levels[i]});
  d.plf_lst = std::move(lst);
  d.plf_lfo = std::move(lfo);
  return d;
}

TEST(LegacyWord, SimpleListLabels) {
  const std::string lst = plf_lst({{7, true}}, lvl(1, 0, {1}, std::u16string{0, u'.'}));
  EXPECT_EQ(text_of(list_doc(3, {0, 0, 5}, lst, plf_lfo({{7, {}}}))), "1. p\n2. p\n3. p");
  const std::string roman = plf_lst({{7, true}}, lvl(1, 2, {1}, std::u16string{0}));
  EXPECT_EQ(text_of(list_doc(3, {0, 0, 0}, roman, plf_lfo({{7, {}}}))), "i p\nii p\niii p");
  const std::string zero = plf_lst({{7, true}}, lvl(1, 22, {1}, std::u16string{0}));
  EXPECT_EQ(text_of(list_doc(1, {0}, zero, plf_lfo({{7, {}}}))), "01 p");
  const std::string bullet = plf_lst({{7, true}}, lvl(1, 23, {}, u"\xF0B7"));
  EXPECT_EQ(text_of(list_doc(2, {0, 0}, bullet, plf_lfo({{7, {}}}))), "\u2022 p\n\u2022 p");
  // A missing override names nothing.
  EXPECT_EQ(text_of(list_doc(1, {0}, lst, plf_lfo({{7, {}}}), 2)), "p");
}

std::string two_levels(bool no_restart) {
  std::string levels = lvl(1, 0, {1}, std::u16string{0, u'.'}) + lvl(1, 0, {1, 3}, std::u16string{0, u'.', 1}, no_restart, 0);
  for (int i = 2; i < 9; ++i) levels += lvl(1, 0, {}, u"");
  return plf_lst({{9, false}}, levels);
}

TEST(LegacyWord, MultiLevelCounting) {
  EXPECT_EQ(text_of(list_doc(5, {0, 1, 1, 0, 1}, two_levels(false), plf_lfo({{9, {}}}))),
            "1. p\n1.1 p\n1.2 p\n2. p\n2.1 p");
  EXPECT_EQ(text_of(list_doc(5, {0, 1, 1, 0, 1}, two_levels(true), plf_lfo({{9, {}}}))),
            "1. p\n1.1 p\n1.2 p\n2. p\n2.3 p");
}

TEST(LegacyWord, StartOverrides) {
  const std::string lst = plf_lst({{7, true}}, lvl(1, 0, {1}, std::u16string{0, u'.'}));
  LfoLvl at5{5, 0, true, ""};
  EXPECT_EQ(text_of(list_doc(2, {0, 0}, lst, plf_lfo({{7, {at5}}}))), "5. p\n6. p");
  LfoLvl level1{5, 1, true, ""};
  EXPECT_EQ(text_of(list_doc(3, {0, 1, 1}, two_levels(false), plf_lfo({{9, {level1}}}))),
            "1. p\n1.1 p\n1.2 p");
}

TEST(LegacyWord, FootnoteParagraphsAreNotLabelled) {
  const std::string lst = plf_lst({{7, true}}, lvl(1, 0, {1}, std::u16string{0, u'.'}));
  DocSpec d = list_doc(2, {0, 0}, lst, plf_lfo({{7, {}}}));
  d.ccp_text = 2;
  d.ccp_ftn = 2;
  EXPECT_EQ(text_of(d), "1. p\n\n--- Footnotes ---\np");
}

TEST(LegacyWord, BrokenListRecordsKeepWhatWasRead) {
  // The second list's levels break off: it keeps none, the first keeps its level.
  std::string lst = plf_lst({{7, true}, {8, true}}, lvl(1, 0, {1}, std::u16string{0, u'.'}) + std::string(10, '\0'));
  DocSpec d = list_doc(2, {0, 0}, lst, plf_lfo({{7, {}}, {8, {}}}));
  d.paras[1].ilfo = 2;
  EXPECT_EQ(text_of(d), "1. p\np");
}

TEST(LegacyWord, EmbedPlaceholder) {
  EXPECT_EQ(embed_placeholder(u"  EMBED   Equation.DSMT4 "), "[equation]");
  EXPECT_EQ(embed_placeholder(u"Embed Word.Document.8"), "[embedded object]");
  EXPECT_EQ(embed_placeholder(u"EMBEDDED x"), std::nullopt);
  EXPECT_EQ(embed_placeholder(u"PAGE"), std::nullopt);
}

}  // namespace
}  // namespace wux::text_extract::legacy_doc

namespace wux::text_extract::legacy_doc {
namespace {

TEST(LegacyWord, ManySmallPieces) {
  // 20,000 one-character pieces, alternating 16-bit and compressed text over the same bytes.
  const std::u16string text(20000, u'a');
  DocSpec d = simple_doc(text + u"\r");
  d.ccp_text = 20000;
  std::string plc;
  for (std::uint32_t k = 0; k <= 20000; ++k) add32(plc, k);
  for (std::uint32_t k = 0; k < 20000; ++k) {
    add16(plc, 0);
    add32(plc, k % 2 ? 1024 + 2 * k : ((1024 + 2 * k) * 2) | 0x40000000u);
    add16(plc, 0);
  }
  d.clx_raw = true;
  d.clx = std::string(1, '\x02');
  add32(d.clx, static_cast<std::uint32_t>(plc.size()));
  d.clx += plc;
  // Compressed pieces read the low byte of each 16-bit 'a'.
  EXPECT_EQ(text_of(d), std::string(20000, 'a'));
}

}  // namespace
}  // namespace wux::text_extract::legacy_doc
