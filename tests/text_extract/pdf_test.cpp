// The PDF commands: page text, page count, page subsets, through the page's calls.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "src/pdf_ops.h"
#include "support/harness.h"
#include "text_extract/pdf_fixture.h"

namespace wux {
namespace {

using test::CallResult;
using test::Harness;
using test::make_numbered_pdf;
using test::make_pdf;

// Runs of blank lines shrink to one, and blank space at both ends of the whole text goes.
// Indentation inside survives: "Title" loses its leading spaces, "  body line" keeps them. A lone
// carriage return between letters is not a line break and stays.
TEST(NormalizePageText, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Title  \r\n\r\n\r\n\n  body line \n\n", "Title\n\n  body line"},
      {"a\n\t\t\n\xC2\xA0\nb", "a\n\nb"},  // tab-only and no-break-space lines are blank
      {"", ""},
      {"a\rb\r", "a\rb"},
      {"x\n\n\n\n\ny\n", "x\n\ny"},
  };
  for (auto& c : cases) EXPECT_EQ(pdf_ops::normalize_page_text(c.in), c.out) << c.in;
}

// GoogleTest builds a new fixture object for each test, so each has its own harness. The helpers
// go through the same command call as the page, and they take `start` and `end` as JSON so that
// values of the wrong type can be sent too.
class PdfCommands : public ::testing::Test {
 protected:
  Harness h;
  // Files go into the harness's home directory. Using a name again within a test replaces the
  // earlier file.
  std::string put(const std::string& name, const std::string& bytes) {
    std::string p = h.home() + "/" + name;
    test::write_file(p, bytes);
    return p;
  }
  CallResult text(const std::string& path, json start, json end) {
    return h.call("pdf_extract_text", {{"path", path}, {"start", start}, {"end", end}});
  }
  CallResult pages(const std::string& path, json start, json end) {
    return h.call("pdf_extract_pages", {{"path", path}, {"start", start}, {"end", end}});
  }
  CallResult count(const std::string& path) { return h.call("pdf_page_count", {{"path", path}}); }
};

TEST_F(PdfCommands, ExtractTextRanges) {
  const std::string ten = put("ten.pdf", make_numbered_pdf(10));
  auto one = put("one.pdf", make_pdf({"Hello there\n\n\n\nSecond line"}));
  auto r = text(one, 1, 1);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value.dump(), R"([["Hello there\n\nSecond line"],1,1])");

  // The end is cut to the last page: 2-50 of ten pages gives pages 2 to 10, which is nine texts,
  // with index 8 holding "Page 10". Both numbers after the list are then 10.
  r = text(ten, 2, 50);
  ASSERT_TRUE(r) << r.error;
  ASSERT_EQ(r.value[0].size(), 9u);
  EXPECT_EQ(r.value[0][0], "Page 2");
  EXPECT_EQ(r.value[0][8], "Page 10");
  EXPECT_EQ(r.value[1], 10);
  EXPECT_EQ(r.value[2], 10);

  // Only the end is cut, so a start past the last page is an error, and its message quotes the
  // range as requested. Page 0 is refused as either bound, even when both are equal.
  struct Refusal {
    json start, end;
    std::string error;
  } refusals[] = {
      {11, 12, "page range 11-12 is past the end: the PDF has 10 pages"},
      {0, 5, "invalid page range 0-5: pages are 1-based and the range must not be descending"},
      {0, 0, "invalid page range 0-0: pages are 1-based and the range must not be descending"},
      {3, 2, "invalid page range 3-2: pages are 1-based and the range must not be descending"},
  };
  for (auto& c : refusals) {
    auto e = text(ten, c.start, c.end);
    EXPECT_FALSE(e);
    EXPECT_EQ(e.error, c.error);
  }
}

TEST_F(PdfCommands, ExtractTextFailures) {
  auto missing = h.home() + "/missing.pdf";
  auto r = text(missing, 0, 1);  // the read error comes before the range check
  EXPECT_EQ(r.error, "cannot read " + missing + ": No such file or directory (os error 2)");
  auto junk = put("junk.pdf", "this is not a pdf at all");
  r = text(junk, 1, 1);
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.error.starts_with("cannot extract text: ")) << r.error;
  // A page without text keeps its place as an empty string, so positions in the list still match
  // page numbers.
  auto blank = put("blank.pdf", make_pdf({"", "Two"}));
  r = text(blank, 1, 2);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value.dump(), R"([["","Two"],2,2])");
  // An encrypted file goes to the text extractor like any other.
  auto enc = put("enc.pdf", make_pdf({"Secret words"}, {.encrypt = true}));
  // The user password is empty here, so the text can be read without one. The page count and page
  // subset commands refuse such a file.
  r = text(enc, 1, 1);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value[0][0], "Secret words");
}

TEST_F(PdfCommands, ArgumentDecoding) {
  auto ten = put("ten.pdf", make_numbered_pdf(10));
  // Page numbers must be whole and fit in 32 unsigned bits. The values are one below the range,
  // one above it (4294967296), a fraction, a number given as a string, and null.
  for (json bad : {json(-1), json(4294967296ull), json(1.5), json("1"), json(nullptr)}) {
    auto r = text(ten, bad, 2);
    EXPECT_FALSE(r) << bad.dump();
    EXPECT_TRUE(r.error.starts_with("invalid args `start` for command `pdf_extract_text`")) << r.error;
  }
  auto r = h.call("pdf_extract_pages", {{"path", ten}, {"start", 1}});
  EXPECT_EQ(r.error, "invalid args `end` for command `pdf_extract_pages`: command pdf_extract_pages missing required key end");
  // The largest 32-bit value is still decoded and fails later, at the range check. The message
  // must show it unchanged, without wrapping round.
  EXPECT_TRUE(text(ten, 4294967295u, 4294967295u).error.starts_with("page range 4294967295-4294967295 is past"));
}

TEST_F(PdfCommands, PageCount) {
  auto seven = put("seven.pdf", make_numbered_pdf(7));
  auto r = count(seven);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value.dump(), "7");
  // A document without pages has the valid count 0. Extracting pages from it is an error instead.
  auto empty = put("empty.pdf", make_pdf({}));
  r = count(empty);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value.dump(), "0");
  // Encryption alone is enough for the refusal: the first file opens with an empty password and
  // gets the same message as the one that needs "pw". Both are written under the same name, one
  // after the other.
  for (const auto& opts : {test::PdfOptions{.encrypt = true}, test::PdfOptions{.encrypt = true, .user_password = "pw"}}) {
    auto enc = put("enc.pdf", make_pdf({"x"}, opts));
    r = count(enc);
    EXPECT_EQ(r.error, "PDF is password-protected: " + enc + ". Ask the user for an unprotected copy.");
  }
  auto junk = put("junk.pdf", "not a pdf");
  r = count(junk);
  EXPECT_TRUE(r.error.starts_with("cannot parse PDF " + junk + ": ")) << r.error;
  // The first and last match are at the same position only if the path occurs once, so this
  // catches a library message that repeats it behind the command's own prefix.
  EXPECT_EQ(r.error.find(junk), r.error.rfind(junk)) << "the path is named once: " << r.error;
  auto missing = h.home() + "/nope.pdf";
  EXPECT_TRUE(count(missing).error.starts_with("cannot parse PDF " + missing + ": No such file"));
}

// A path cut at its NUL would name the readable file in front of it.
TEST_F(PdfCommands, NulInThePathIsRefused) {
  const std::string one = put("one.pdf", make_pdf({"x"}));
  // The explicit length, one NUL and six characters, keeps the part after the NUL. Built from the
  // bare literal, the suffix would be empty and the path would simply name the readable file.
  const std::string bad = one + std::string("\0.other", 7);
  const std::string nul = "nul byte found in provided data";
  // The wanted messages contain the whole path, NUL included, so a message cut at the NUL would
  // fail as well. `read_file_text` reports the bare reason without naming the path.
  struct Case {
    const char* cmd;
    json args;
    std::string want;
  } cases[] = {
      {"pdf_extract_text", {{"path", bad}, {"start", 1}, {"end", 1}}, "cannot read " + bad + ": " + nul},
      {"pdf_page_count", {{"path", bad}}, "cannot parse PDF " + bad + ": " + nul},
      {"pdf_extract_pages", {{"path", bad}, {"start", 1}, {"end", 1}}, "cannot parse PDF " + bad + ": " + nul},
      {"read_file_text", {{"path", bad}}, nul},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.cmd, c.args);
    EXPECT_FALSE(r) << c.cmd;
    EXPECT_EQ(r.error, c.want) << c.cmd;
  }
}

// Page texts of a PDF held in Base64.
std::vector<std::string> texts_of(const std::string& b64) {
  auto bytes = base64::decode(b64);
  EXPECT_TRUE(bytes);
  // An end of 1000 stands for the whole document, since the range is cut to the pages that exist.
  // If extraction fails, the caller gets an empty list and its own check on the texts fails too.
  auto r = pdf_ops::page_texts(*bytes, 1, 1000);
  EXPECT_TRUE(r);
  return r ? r->pages : std::vector<std::string>{};
}

TEST_F(PdfCommands, ExtractPages) {
  auto hundred = put("hundred.pdf", make_numbered_pdf(100));
  // Twenty pages is the most that one call may return. The result holds the Base64 of the new PDF,
  // the page total of the source and the last page taken, here 100 and 20.
  auto r = pages(hundred, 1, 20);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value[1], 100);
  EXPECT_EQ(r.value[2], 20);
  auto t = texts_of(r.value[0]);
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t.front(), "Page 1");
  EXPECT_EQ(t.back(), "Page 20");

  auto twelve = put("twelve.pdf", make_numbered_pdf(12));
  // The end is cut before the pages are counted against the limit: 5-1000 becomes 5-12, which is 8
  // pages and is allowed.
  r = pages(twelve, 5, 1000);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value[1], 12);
  EXPECT_EQ(r.value[2], 12);
  t = texts_of(r.value[0]);
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t.front(), "Page 5");

  // The outline points at page 1, which the extraction of page 3 removes. A reference left behind
  // in the outline could keep the removed page in the output.
  auto ten = put("ten.pdf", make_pdf({"Page 1", "Page 2", "Page 3", "Page 4", "Page 5"},
                                     {.outline_to_first_page = true}));
  r = pages(ten, 3, 3);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value[1], 5);
  EXPECT_EQ(r.value[2], 3);
  EXPECT_EQ(texts_of(r.value[0]), std::vector<std::string>{"Page 3"});
  auto bytes = *base64::decode(r.value[0].get<std::string>());
  EXPECT_TRUE(bytes.starts_with("%PDF-1.")) << bytes.substr(0, 8);
  // The outline that pointed at the removed page keeps no reference to it.
  auto doc = pdf_ops::load_file(fmemopen(bytes.data(), bytes.size(), "rb"), "x");
  ASSERT_TRUE(doc);
  EXPECT_EQ(pdf_ops::page_count_of(*doc), 1u);
}

TEST_F(PdfCommands, ExtractPagesKeepsVersionAndCompresses) {
  auto src = make_numbered_pdf(3);
  auto p = put("three.pdf", src);
  auto r = pages(p, 1, 3);  // nothing deleted, still rewritten
  ASSERT_TRUE(r) << r.error;
  auto bytes = *base64::decode(r.value[0].get<std::string>());
  // The first eight bytes are the "%PDF-1.x" header, so this compares the version of the output
  // with that of the source.
  EXPECT_EQ(bytes.substr(0, 8), src.substr(0, 8));
  // The fixture writes its streams uncompressed. Checking that first makes the next line
  // meaningful: a `/FlateDecode` in the output must come from the rewrite.
  EXPECT_EQ(src.find("/FlateDecode"), std::string::npos);
  EXPECT_NE(bytes.find("/FlateDecode"), std::string::npos);
  EXPECT_EQ(texts_of(r.value[0]).size(), 3u);
}

TEST_F(PdfCommands, ExtractPagesRefusals) {
  auto hundred = put("hundred.pdf", make_numbered_pdf(100));
  auto fifty = put("fifty.pdf", make_numbered_pdf(50));
  auto empty = put("empty.pdf", make_pdf({}));
  auto enc = put("enc.pdf", make_pdf({"x"}, {.encrypt = true}));
  // The cases also fix the order of the checks. The empty and the encrypted file are asked for
  // page 0, yet they report their own condition, so both checks come before the range check. For
  // 1-100 of fifty pages the message says 1-50, because the end is cut before the span is
  // measured.
  struct Case {
    std::string path;
    json start, end;
    std::string error;
  } cases[] = {
      {hundred, 1, 21, "page range 1-21 spans 21 pages; at most 20 pages per Read"},
      {fifty, 1, 100, "page range 1-50 spans 50 pages; at most 20 pages per Read"},
      {empty, 0, 1, "PDF has no pages"},
      {fifty, 0, 1, "invalid page range 0-1: pages are 1-based and the range must not be descending"},
      {fifty, 51, 52, "page range 51-52 is past the end: the PDF has 50 pages"},
      {enc, 0, 0, "PDF is password-protected: " + enc + ". Ask the user for an unprotected copy."},
  };
  for (auto& c : cases) {
    auto r = pages(c.path, c.start, c.end);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, c.error);
  }
}

}  // namespace
}  // namespace wux
