/*
 * Tests the text taken from Word 97 documents. Tests based on DocSpec describe a document, let
 * write_doc build the file and read it through extract_compound, so container, piece table,
 * formatting, lists and rendering run together. Others call embed_placeholder, piece_text or
 * render directly. Random inputs from fixed seeds are compared with a plainer way of getting the
 * same result, and the last test shuffles a file's sectors and expects the same answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "base/utf8.h"
#include "src/text_extract/legacy_doc/legacy_extract.h"
#include "src/text_extract/legacy_doc/word.h"
#include "src/text_extract/text_extract.h"
#include "text_extract/legacy/cfb_writer.h"
#include "text_extract/legacy/doc_writer.h"

namespace wux::text_extract::legacy_doc {
namespace {

using namespace wux::test;

Result<std::string> read(const DocSpec& spec) { return legacy::extract_compound("a.doc", write_doc(spec)); }

// A failed read is reported with its message and then yields an empty string, so the caller's
// comparison can still run.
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
  // A valid piece table in all but its first position: marker 2, length 16, positions 1 and 2,
  // then one descriptor pointing at byte 1024. Starting at 1 leaves character 0 in no piece.
  gap.clx = std::string("\x02\x10\0\0\0\x01\0\0\0\x02\0\0\0\0\0\0\x04\0\0\0\0", 21);
  cases.push_back({"piece at cp 1", gap, kCorruptedMessage});
  DocSpec no_pcdt = simple_doc(u"x");
  no_pcdt.clx_raw = true;
  // One property block of a single byte, after which the data ends before a piece table appears.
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
  // The flags in this stream select 0Table, so storing the right bytes under 1Table must fail and
  // not fall back to the other name.
  auto missing = legacy::extract_compound("a.doc", write_cfb({{"WordDocument", wd}, {"1Table", table}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kCorruptedMessage);
  std::string bad_ident = wd;
  bad_ident[0] = 0;
  auto ident = legacy::extract_compound("a.doc", write_cfb({{"WordDocument", bad_ident}, {"0Table", table}}));
  ASSERT_FALSE(ident);
  EXPECT_EQ(ident.error(), kCorruptedMessage);
}

// Bytes 0x93 and 0x94 become curly quotes, but 0x80 stays U+0080 and does not become a euro sign.
// The final paragraph mark leaves no line break in the extracted text.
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
  // Marks 0x13, 0x14 and 0x15 open a field, separate its instruction from its result, and close
  // it. Instructions vanish and results stay, except that an EMBED field becomes one placeholder,
  // result included. A nested EMBED inside another field's instruction vanishes with it. A close
  // without an open is ignored, and an open without a close swallows the rest. Literals are split
  // after some escapes because a following letter such as B or C would be read as another hex
  // digit.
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

// If each of the 200,000 open marks caused a walk over the fields around it, the work would reach
// about 20 billion steps. "tail" is lost because it sits in an instruction that is never closed.
TEST(LegacyWord, HostileFieldNestingStaysLinear) {
  std::u16string text(200000, u'\x13');
  text += u"tail";
  EXPECT_EQ(text_of(simple_doc(text)), "");
}

TEST(LegacyWord, CharacterFormatting) {
  // x, superscript 2, paragraph mark; hidden and deleted text; caps.
  DocSpec d = simple_doc(u"x2\rhidden\rdel keep\rabc \u00DF\r");
  // Run bounds are character positions with an exclusive end. Operand 0x81 hides text while 0x80
  // does not, which is why the "k" of "keep" survives. Hiding the paragraph mark removes the whole
  // line, with no blank one left behind. Capitals leave the sharp s as it is.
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
  // Font 1 counts as a symbol font despite its case and spaces, so both 0xF061 and a plain "a"
  // become alpha and the backquote gives nothing. The other two runs insert a symbol from font 0:
  // 0x0041 comes out as "A", while 0xF061 has no meaning outside a symbol font and is dropped.
  d.runs = {{0, 4, sprm_u16(0x4A4F, 1)},
            {4, 5, sprm(0x6A09, std::string("\x00\x00\x41\x00", 4))},
            {6, 7, sprm(0x6A09, std::string("\x00\x00\x61\xF0", 4))}};
  EXPECT_EQ(text_of(d), "\u03B1\u03B1\nA");
}

// The counts split the 28 characters in storage order, 5 + 5 + 10 + 4 + 4. Output order differs:
// headers are stored third but printed last, and the repeated "Head" appears once.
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

// Each paragraph is "p" and its mark, so paragraph i covers characters 2i to 2i + 2. `levels`
// needs at least n values. `ilfo` counts from 1, making the default the first override.
DocSpec list_doc(int n, const std::vector<std::uint8_t>& levels, std::string lst, std::string lfo, std::int16_t ilfo = 1) {
  DocSpec d = simple_doc(paras(n));
  for (int i = 0; i < n; ++i)
    d.paras.push_back({static_cast<std::uint32_t>(2 * i), static_cast<std::uint32_t>(2 * i + 2), ilfo, levels[i]});
  d.plf_lst = std::move(lst);
  d.plf_lfo = std::move(lfo);
  return d;
}

TEST(LegacyWord, SimpleListLabels) {
  // In the label text, character 0 stands for the number of level 0, and {1} gives that
  // placeholder's position counted from 1. The paragraph at level 5 still gets "3." because a
  // simple list has just one level to count with.
  const std::string lst = plf_lst({{7, true}}, lvl(1, 0, {1}, std::u16string{0, u'.'}));
  EXPECT_EQ(text_of(list_doc(3, {0, 0, 5}, lst, plf_lfo({{7, {}}}))), "1. p\n2. p\n3. p");
  const std::string roman = plf_lst({{7, true}}, lvl(1, 2, {1}, std::u16string{0}));
  EXPECT_EQ(text_of(list_doc(3, {0, 0, 0}, roman, plf_lfo({{7, {}}}))), "i p\nii p\niii p");
  const std::string zero = plf_lst({{7, true}}, lvl(1, 22, {1}, std::u16string{0}));
  EXPECT_EQ(text_of(list_doc(1, {0}, zero, plf_lfo({{7, {}}}))), "01 p");
  // Format 23 is a bullet: the label has no placeholder, and the private-use 0xF0B7 must come out
  // as U+2022.
  const std::string bullet = plf_lst({{7, true}}, lvl(1, 23, {}, u"\xF0B7"));
  EXPECT_EQ(text_of(list_doc(2, {0, 0}, bullet, plf_lfo({{7, {}}}))), "\u2022 p\n\u2022 p");
  // A missing override names nothing.
  EXPECT_EQ(text_of(list_doc(1, {0}, lst, plf_lfo({{7, {}}}), 2)), "p");
}

// The second level's label "0.1" has placeholders at positions 1 and 3, so it prints both
// counters. A list that is not simple carries nine levels, and the empty ones fill it up; with
// fewer, the data would break off.
std::string two_levels(bool no_restart) {
  std::string levels = lvl(1, 0, {1}, std::u16string{0, u'.'}) + lvl(1, 0, {1, 3}, std::u16string{0, u'.', 1}, no_restart, 0);
  for (int i = 2; i < 9; ++i) levels += lvl(1, 0, {}, u"");
  return plf_lst({{9, false}}, levels);
}

// The levels run 0, 1, 1, 0, 1. Normally the second top-level paragraph resets the inner counter,
// giving 2.1; with no_restart the counter goes on from 1.2 to 2.3.
TEST(LegacyWord, MultiLevelCounting) {
  EXPECT_EQ(text_of(list_doc(5, {0, 1, 1, 0, 1}, two_levels(false), plf_lfo({{9, {}}}))),
            "1. p\n1.1 p\n1.2 p\n2. p\n2.1 p");
  EXPECT_EQ(text_of(list_doc(5, {0, 1, 1, 0, 1}, two_levels(true), plf_lfo({{9, {}}}))),
            "1. p\n1.1 p\n1.2 p\n2. p\n2.3 p");
}

TEST(LegacyWord, StartOverrides) {
  const std::string lst = plf_lst({{7, true}}, lvl(1, 0, {1}, std::u16string{0, u'.'}));
  // The override replaces the list's own start of 1, so counting runs 5, 6.
  LfoLvl at5{5, 0, true, ""};
  EXPECT_EQ(text_of(list_doc(2, {0, 0}, lst, plf_lfo({{7, {at5}}}))), "5. p\n6. p");
  LfoLvl level1{5, 1, true, ""};
  EXPECT_EQ(text_of(list_doc(3, {0, 1, 1}, two_levels(false), plf_lfo({{9, {level1}}}))),
            "1. p\n1.1 p\n1.2 p");
}

// Both paragraphs carry the same list reference, but the second falls in the footnote part, where
// labels are not applied.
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
  // The second paragraph now refers to list 8, whose level could not be read, so it is printed
  // without a label and without failing the document.
  d.paras[1].ilfo = 2;
  EXPECT_EQ(text_of(d), "1. p\np");
}

// Case and extra spaces do not matter, but EMBED must be a whole word, so "EMBEDDED" is no match.
// A class that begins with "Equation." is told apart from other objects.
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
    // Both forms point at byte 1024 + 2k, where the text starts. A compressed piece stores the
    // offset doubled with bit 30 set, so k = 2 is stored as 2056 plus the flag and read back as
    // 1028.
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

namespace wux::text_extract::legacy_doc {
namespace {

// Piece text as read one character at a time, each looking up its own run.
PieceText piece_text_by_character(std::string_view wd, std::string_view plc, const chp::CharFormatting& fmt) {
  static constexpr char16_t kHigh[32] = {0x0080, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x008E, 0x008F,
                                          0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x009E, 0x0178};
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(plc[at]) | static_cast<unsigned char>(plc[at + 1]) << 8 |
                                      static_cast<unsigned char>(plc[at + 2]) << 16 |
                                      static_cast<std::uint32_t>(static_cast<unsigned char>(plc[at + 3])) << 24);
  };
  // Vertical positions are recorded only if some run sets one. Otherwise the vector stays empty,
  // and piece_text must leave it empty too.
  bool scripts = false;
  for (const auto& r : fmt.runs) scripts = scripts || r.props.vertical != 0;
  PieceText out;
  // The table is n + 1 positions of 4 bytes followed by n descriptors of 8, or 4 + 12n bytes. The
  // offset sits 2 bytes into its descriptor: with n = 2 the second is at 12 + 8 + 2 = 22.
  const std::size_t n = (plc.size() - 4) / 12;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t count = u32(4 * (k + 1)) - u32(4 * k), fc = u32(4 * (n + 1) + 8 * k + 2);
    const bool compressed = fc & 0x40000000u;
    const std::uint32_t start = compressed ? (fc & 0x3FFFFFFFu) / 2 : fc;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t off = compressed ? start + i : start + 2 * i;
      const auto b = static_cast<unsigned char>(wd[off]);
      const char16_t c = compressed ? (b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : b)
                                    : static_cast<char16_t>(b | static_cast<unsigned char>(wd[off + 1]) << 8);
      // Field marks bypass formatting, so a hidden run cannot remove one half of a field and
      // unbalance it. Paragraph ends are judged on the formatted result, which means a mark that
      // formatting replaces does not count.
      const std::uint16_t kept = (c == 0x13 || c == 0x14 || c == 0x15) ? c : fmt.apply(c, off);
      if (kept == 13 || kept == 7) out.paragraph_ends.push_back({out.text.size(), off});
      out.text.push_back(static_cast<char16_t>(kept));
      if (scripts) out.vertical.push_back(fmt.vertical(off));
    }
  }
  return out;
}

TEST(LegacyWord, PieceTextReadsRunsAsEachCharacterWould) {
  // Stream bytes full of the units that matter (paragraph and cell marks, field marks,
  // private-use symbols, the 8-bit range that stands for other characters), pieces of
  // both widths at odd and even offsets, and runs that start and end inside pieces, on
  // odd bytes of 16-bit text, across pieces, and over one another.
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  // The seed is fixed, so a failing round can be repeated. The multiplication wraps in unsigned
  // arithmetic, and the upper bits are used for the result.
  auto next = [&](std::uint32_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((seed >> 33) % n);
  };
  static constexpr std::uint16_t kUnits[] = {'a', 'Z', 0xDF, 13, 7, 0x13, 0x14, 0x15, 0xF061, 0xF0FF, 0xF020,
                                             0xF01F, 0x4E2D, 0x85, 0x9F, 0xA0, 0x00, 0xFFFF, 0xD83D};
  for (int round = 0; round < 40; ++round) {
    std::string wd(8192, '\0');
    for (std::size_t i = 0; i + 1 < wd.size(); i += 2) {
      // Three draws in four come from the special units, which would be rare among random 16-bit
      // values.
      const std::uint16_t u = next(4) ? kUnits[next(std::size(kUnits))] : static_cast<std::uint16_t>(next(0x10000));
      wd[i] = static_cast<char>(u & 0xFF);
      wd[i + 1] = static_cast<char>(u >> 8);
    }
    const std::size_t pieces = 1 + next(6);
    std::string cps, pcds;
    std::uint32_t cp = 0;
    add32(cps, 0);
    for (std::size_t k = 0; k < pieces; ++k) {
      // A count of 0 is possible, so empty pieces are covered. Offsets stay in range: the furthest
      // 16-bit piece ends at 3015 + 2 * 299 = 3613, well inside the 8192 bytes. Pieces may overlap
      // each other.
      const std::uint32_t count = next(300);
      const bool compressed = next(2);
      const std::uint32_t at = 16 + next(3000);
      cp += count;
      add32(cps, cp);
      add16(pcds, 0);
      add32(pcds, compressed ? (2 * at) | 0x40000000u : at);
      add16(pcds, 0);
    }
    const std::string plc = cps + pcds;
    std::string clx(1, '\x02');
    add32(clx, static_cast<std::uint32_t>(plc.size()));
    clx += plc;
    chp::CharFormatting fmt;
    // Font 1 is the symbol font, so a run that sets font 0 or 1 at random covers both outcomes.
    fmt.symbol_fonts = {1};
    const std::size_t runs = next(12);
    for (std::size_t r = 0; r < runs; ++r) {
      chp::Run run;
      run.start = 16 + next(3700);
      run.end = run.start + 1 + next(400);
      switch (next(7)) {
        case 0: run.props.hidden = true; break;
        case 1: run.props.deleted = true; break;
        case 2: run.props.caps = true; break;
        case 3: run.props.vertical = static_cast<std::uint8_t>(1 + next(2)); break;
        case 4: run.props.has_symbol = true, run.props.symbol_font = 1, run.props.symbol_char = 0xF061; break;
        case 5: run.props.has_font = true, run.props.font = static_cast<std::uint16_t>(next(2)); break;
        default: break;  // a run that changes nothing still shadows an earlier one
      }
      fmt.runs.push_back(run);
    }
    // Runs are put in order of their start. A stable sort keeps runs with equal starts in the
    // order they were made, so which of them shadows the other is fixed.
    std::stable_sort(fmt.runs.begin(), fmt.runs.end(), [](const chp::Run& a, const chp::Run& b) { return a.start < b.start; });
    auto got = piece_text(wd, clx, fmt);
    ASSERT_TRUE(got) << round;
    const PieceText want = piece_text_by_character(wd, plc, fmt);
    ASSERT_EQ(got->text, want.text) << round;
    ASSERT_EQ(got->vertical, want.vertical) << round;
    ASSERT_EQ(got->paragraph_ends.size(), want.paragraph_ends.size()) << round;
    for (std::size_t i = 0; i < want.paragraph_ends.size(); ++i) {
      EXPECT_EQ(got->paragraph_ends[i].position, want.paragraph_ends[i].position) << round << " " << i;
      EXPECT_EQ(got->paragraph_ends[i].offset, want.paragraph_ends[i].offset) << round << " " << i;
    }
  }
}

TEST(LegacyWord, RenderAroundStretchesOfOrdinaryCharacters) {
  struct Case {
    std::u16string text;
    std::vector<std::uint8_t> vertical;
    Labels labels;
    std::string want;
  };
  // Positions in `vertical` and `labels` are indexes into the text. A `vertical` shorter than the
  // text leaves the rest plain. Tabs and labels close a raised span and reopen it after them, as
  // in "^(ab)L ^(cd)". A label on a dropped character is still printed, one beyond the end is
  // ignored, and one inside a field's instruction comes out before the placeholder.
  const Case cases[] = {
      // A dropped character between two cell marks leaves them a row end.
      {u"a\x07\xFFFF\x07" u"b", {}, {}, "a\nb"},
      {u"x\xD83D" u"y\xD83D\xDE00z\xD83D\x00A0" u"\xDE00", {}, {}, "x\uFFFDy\U0001F600z\uFFFD \uFFFD"},
      {u"ab cd", {0, 1, 1, 0, 2}, {}, "a^(b )c_(d)"},
      {u"abc", {0, 1}, {}, "a^(b)c"},
      {u"a\tb\x00A0", {1, 1, 1, 1}, {}, "^(a)\t^(b )"},
      {u"abcd", {1, 1, 1, 1}, {{2, u"L"}}, "^(ab)L ^(cd)"},
      {u"ab\xFFFF" u"c", {}, {{2, u"*"}, {9, u"x"}}, "ab* c"},
      {u"a\xD83D" u"b", {}, {{2, u"L"}}, "a\uFFFDL b"},
      {u"one\rtwo\r", {}, {{0, u"1."}, {4, u"2."}}, "1. one\n2. two\n"},
      {u"\x13 EMBED x \x14 r\xD83D\x15 after", {}, {{3, u"no"}}, "no [embedded object] after"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.vertical, &c.labels), c.want) << c.want;
  // Stretches longer than a block, and ends on a block's edge.
  std::string cjk;
  for (int i = 0; i < 4096; ++i) cjk += "\u4E2D";
  // The tab is unit 4095, the Chinese stretch fills units 4096 to 8191, and the no-break space is
  // unit 8192.
  EXPECT_EQ(render(std::u16string(4095, u'a') + u"\t" + std::u16string(4096, u'\u4E2D') + u"\u00A0b", {}, nullptr),
            std::string(4095, 'a') + "\t" + cjk + " b");
  std::vector<std::uint8_t> upper(8192, 0);
  std::fill(upper.begin() + 4096, upper.end(), 1);
  EXPECT_EQ(render(std::u16string(8192, u'x'), upper, nullptr),
            std::string(4096, 'x') + "^(" + std::string(4096, 'x') + ")");
  // 12289 is 3 * 4096 + 1, which leaves a single unit after the last full block. Each one takes
  // two UTF-8 bytes.
  EXPECT_EQ(render(std::u16string(12289, u'\u00E9'), {}, nullptr).size(), 2u * 12289);
  // Runs of characters of one, two and three UTF-8 bytes, alone and mixed, around
  // no-break spaces, paragraph marks and tabs, at every offset within a block.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&](std::uint32_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((seed >> 33) % n);
  };
  // The sets avoid surrogates and 0xFFFF, which render replaces or drops, so a plain conversion
  // remains a valid comparison.
  static constexpr char16_t kKinds[][4] = {{u'a', u' ', u'~', u'.'},       {0x80, 0xE9, 0x430, 0x7FF},
                                           {0x800, 0x4E2D, 0xD7FF, 0xFFFE}, {0xE000, 0x928, 0xFF0C, 0xA1}};
  for (int round = 0; round < 200; ++round) {
    // `same` receives what render should make of each unit: a space for a no-break space, a line
    // feed for a paragraph mark and the unit itself otherwise. Converting it gives the expected
    // text.
    std::u16string text, same;
    const std::uint32_t runs = 1 + next(8);
    for (std::uint32_t r = 0; r < runs; ++r) {
      const std::uint32_t n = next(40), kinds = 1 + next(4), first = next(4);
      for (std::uint32_t k = 0; k < n; ++k) {
        const char16_t u = kKinds[(first + next(kinds)) % 4][next(4)];
        text.push_back(u);
        same.push_back(u);
      }
      switch (next(4)) {
        case 0: text.push_back(0xA0), same.push_back(u' '); break;
        case 1: text.push_back(u'\r'), same.push_back(u'\n'); break;
        case 2: text.push_back(u'\t'), same.push_back(u'\t'); break;
        default: break;
      }
    }
    ASSERT_EQ(render(text, {}, nullptr), utf8::from_utf16(same)) << round;
  }
}

}  // namespace
}  // namespace wux::text_extract::legacy_doc

namespace wux::text_extract::legacy_doc {
namespace {

using namespace wux::test;

std::uint32_t get32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
                                    static_cast<unsigned char>(b[at + 2]) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// The same compound file with the WordDocument stream's sectors stored in reverse order,
// each a stretch of the file of its own. The writer puts that stream first, from sector 0.
std::string scattered(std::string file) {
  // Finds the byte position of sector s's FAT entry. The header slot s / 128 names the FAT sector,
  // and the added 1 skips the file header. It relies on header slots alone, so it serves files of
  // up to 109 * 128 sectors.
  auto fat_at = [&](std::uint32_t s) {
    return (std::size_t{get32(file, 0x4C + 4 * (s / 128))} + 1) * 512 + 4 * (s % 128);
  };
  const std::size_t dir = (std::size_t{get32(file, 0x30)} + 1) * 512;
  std::size_t entry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::u16string name;
    for (std::size_t c = 0; c < 12; ++c)
      name.push_back(static_cast<char16_t>(static_cast<unsigned char>(file[dir + 128 * i + 2 * c])));
    if (name == u"WordDocument") entry = dir + 128 * i;
  }
  EXPECT_NE(entry, 0u);
  // The swap below treats sectors 0 to n - 1 as the stream, so a stream stored elsewhere would
  // damage the file.
  EXPECT_EQ(get32(file, entry + 0x74), 0u);
  const std::uint32_t n = (get32(file, entry + 0x78) + 511) / 512;
  // Copying reads from this snapshot, since the loop overwrites sectors that it still has to move.
  const std::string before = file;
  // With n = 3, sectors 0, 1, 2 move to 2, 1, 0. The FAT then links 2 to 1 and 1 to 0, ends at 0,
  // and the directory entry starts the chain at 2.
  for (std::uint32_t k = 0; k < n; ++k) {
    file.replace((std::size_t{n - 1 - k} + 1) * 512, 512, before, (std::size_t{k} + 1) * 512, 512);
    put32(file, fat_at(n - 1 - k), k + 1 < n ? n - 2 - k : 0xFFFFFFFEu);
  }
  put32(file, entry + 0x74, n - 1);
  return file;
}

TEST(LegacyWord, StreamInSectorsOutOfOrderReadsAsInOrder) {
  std::u16string mixed, latin;
  // Past the stream's first 64 KiB, which are read whole.
  for (int i = 0; i < 1500; ++i) {
    // Looping over a string literal includes its terminating zero, which the pop_back calls remove
    // again. A paragraph is 40 units in the mixed text and 56 bytes in the 8-bit one, so the texts
    // take 120,000 and 84,000 bytes.
    for (char c : "Paragraph with ordinary words ") mixed.push_back(static_cast<char16_t>(c)), latin.push_back(c);
    mixed.pop_back(), latin.pop_back();
    mixed += u" \u4E2D\u6587 \u0414\u0430 \xF061.\r";
    latin += u" and more \x93quoted\x94 words.\r";
  }
  auto formatted = [](DocSpec d) {
    d.fonts = {u"Times New Roman", u"Symbol"};
    d.runs = {{100, 140, sprm_u8(0x083C, 0x81)},
              {500, 560, sprm_u8(0x083B, 1)},
              {1000, 1003, sprm_u8(0x2A48, 1)},
              {2000, 2100, sprm_u16(0x4A4F, 1)},
              {4000, 4040, sprm_u8(0x0800, 1)},
              {40000, 40100, sprm_u8(0x083C, 1)}};
    return d;
  };
  DocSpec sixteen = formatted(simple_doc(mixed));
  DocSpec eight = formatted(simple_doc(latin));
  eight.compressed = true;
  // Pieces of 16-bit text at odd offsets, whose characters straddle sectors, between
  // 8-bit ones; the last runs on over the formatting pages to the stream's end.
  DocSpec odd = formatted(simple_doc(mixed));
  std::string table;
  // The stream's size is needed before the piece table can be made, because the last piece starts
  // at byte 70001 and takes as many 16-bit characters as fit before the end.
  const auto size = static_cast<std::uint32_t>(doc_word_stream(odd, &table).size());
  odd.ccp_text = 2500 + (size - 70001) / 2;
  std::string plc;
  for (std::uint32_t cp : {0u, 1700u, 2500u, odd.ccp_text}) add32(plc, cp);
  // The middle offset is stored doubled with the 8-bit flag, so that piece reads from byte 3001.
  // The other two are plain odd byte offsets.
  for (std::uint32_t fc : {1025u, (3001u * 2) | 0x40000000u, 70001u}) {
    add16(plc, 0);
    add32(plc, fc);
    add16(plc, 0);
  }
  odd.clx_raw = true;
  odd.clx = std::string(1, '\x02');
  add32(odd.clx, static_cast<std::uint32_t>(plc.size()));
  odd.clx += plc;
  // A piece that ends beyond the stream.
  DocSpec beyond = odd;
  // Replaces the third piece's offset: 5 bytes of marker and length, four positions, two
  // descriptors, then 2 bytes into the third.
  put32(beyond.clx, 5 + 16 + 8 * 2 + 2, 4000000u);
  const std::string lst = plf_lst({{7, true}}, lvl(1, 0, {1}, std::u16string{0, u'.'}));
  DocSpec listed = simple_doc(mixed);
  listed.plf_lst = lst;
  listed.plf_lfo = plf_lfo({{7, {}}});
  listed.paras = {{0, 40, 1, 0}, {40, 80, 1, 0}, {3000, 3100, 1, 0}, {50000, 50040, 1, 0}};
  for (const DocSpec* d : {&sixteen, &eight, &odd, &beyond, &listed}) {
    const std::string file = write_doc(*d);
    auto in_order = legacy::extract_compound("a.doc", file);
    auto out_of_order = legacy::extract_compound("a.doc", scattered(file));
    ASSERT_EQ(in_order.has_value(), out_of_order.has_value()) << (d - &sixteen);
    if (in_order) {
      // Without a minimum length, two results that were both nearly empty would agree and prove
      // nothing.
      EXPECT_GT(in_order->size(), 1000u);
      EXPECT_EQ(*in_order, *out_of_order) << (d - &sixteen);
    } else {
      // When reading fails, the order of the sectors must not change the message either.
      EXPECT_EQ(in_order.error(), kCorruptedMessage);
      EXPECT_EQ(out_of_order.error(), kCorruptedMessage);
    }
  }
}

}  // namespace
}  // namespace wux::text_extract::legacy_doc
