// `pdf_extract_text` through the real executable's page socket, where the pages of one
// request are read side by side in several helpers: the answer is the one a single reader
// going through the pages in order gives (pdf_ops::page_texts over the whole range, which
// is what one helper runs), for clean documents, damaged ones, encrypted ones and ranges
// at and past the edges, and the errors are the single reader's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/pdf_ops.h"
#include "support/helper_docs.h"
#include "support/process.h"
#include "text_extract/pdf_fixture.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using test::HeadlessWux;
using test::make_pdf;


// Pages that differ from each other in length and shape: runs of blank lines, trailing
// white space, indented lines, and now and then a page with no text at all.
std::vector<std::string> varied_pages(unsigned n) {
  std::vector<std::string> pages;
  for (unsigned i = 1; i <= n; ++i) {
    if (i % 9 == 0) {
      pages.emplace_back();
      continue;
    }
    std::string p = fmt::format("Chapter {} heading   ", i);
    for (unsigned l = 0; l < 3 + i % 7; ++l) p += fmt::format("\n{}line {} of page {}  ", l % 3 ? "" : "   ", l, i);
    if (i % 4 == 0) p += "\n\n\n\nafter a gap";
    pages.push_back(p);
  }
  return pages;
}

// A file the extractor repairs while it reads the pages: the table's entry for the
// content of page `bad` points beside its object, and the content of page `late` is
// defined twice, the table naming the first. The rebuilt table (made when page `bad` is
// read) names the second, so page `late` reads "new" only when page `bad` was read first.
std::string repaired_on_the_way(unsigned n, unsigned bad, unsigned late) {
  std::vector<std::string> objs(2 * n + 4);
  const unsigned font = 2 * n + 3;
  auto content = [](const std::string& t) {
    const std::string s = "BT /F1 12 Tf 72 720 Td (" + t + ") Tj ET";
    return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", s.size(), s);
  };
  std::string kids;
  for (unsigned i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 3 + i);
  objs[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objs[2] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n);
  for (unsigned i = 0; i < n; ++i) {
    objs[3 + i] = fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R >> >> /Contents {} 0 R >>",
        font, 3 + n + i);
    objs[3 + n + i] = content(i + 1 == late ? "Page " + std::to_string(i + 1) + " old" : "Page " + std::to_string(i + 1));
  }
  objs[font] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> off(objs.size());
  for (unsigned k = 1; k < objs.size(); ++k) {
    off[k] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", k, objs[k]);
  }
  out += fmt::format("{} 0 obj\n{}\nendobj\n", 3 + n + late - 1, content("Page " + std::to_string(late) + " new"));
  off[3 + n + bad - 1] += 3;
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size());
  for (unsigned k = 1; k < objs.size(); ++k) out += fmt::format("{:010} 00000 n \n", off[k]);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size(), xref);
  return out;
}

// What one reader going through the pages in order answers, worded as the command words it.
json single_reader(const std::string& bytes, std::uint32_t start, std::uint32_t end) {
  auto r = pdf_ops::page_texts(bytes, start, end);
  if (!r) return {{"error", "cannot extract text: " + r.error()}};
  if (r->total == 0) return {{"error", std::string(pdf_ops::kNoPages)}};
  if (start > r->total) return {{"error", pdf_ops::past_end_message(start, end, r->total)}};
  return {{"ok", json::array({r->pages, r->total, std::min(end, r->total)})}};
}

json answer_of(const json& reply) {
  if (reply.contains("ok")) return {{"ok", reply["ok"]}};
  return {{"error", reply.value("err", reply.dump())}};
}

class PdfTextShares : public ::testing::Test {
 protected:
  test::TempDir files;
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string p = files / name;
    test::write_file(p, bytes);
    return p;
  }
  static json read(HeadlessWux& w, const std::string& path, std::uint32_t start, std::uint32_t end) {
    return answer_of(w.call("pdf_extract_text", {{"path", path}, {"start", start}, {"end", end}}));
  }
};

TEST_F(PdfTextShares, AnswersAsOneReaderDoes) {
  struct Doc {
    std::string name, bytes;
  };
  const std::vector<Doc> docs = {
      {"varied.pdf", make_pdf(varied_pages(47))},
      // Page 13 cannot be made, and with it none after it: they answer empty texts.
      {"damaged.pdf", make_pdf(varied_pages(40), {.damaged_pages = {13}})},
      // Opens without a password; its text is read like any other.
      {"encrypted.pdf", make_pdf(varied_pages(30), {.encrypt = true})},
      {"locked.pdf", make_pdf(varied_pages(30), {.encrypt = true, .user_password = "pw"})},
      {"repaired.pdf", repaired_on_the_way(36, 2, 31)},
      {"empty.pdf", make_pdf({})},
      {"junk.pdf", std::string(40000, 'x')},
  };
  struct Range {
    std::uint32_t start, end;
  };
  const Range ranges[] = {{1, 47}, {1, 4000000000u}, {3, 40}, {7, 29}, {30, 36}, {36, 36}, {37, 90}, {48, 60}};
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  // The same requests answered in this process when no helper can be had (the test build is
  // told of a helper that is not there).
  HeadlessWux here(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER", files / "no-such-helper"}});
  here.program() = WUX_TEST_BIN;
  ASSERT_TRUE(here.start());
  for (const auto& d : docs) {
    const std::string path = put(d.name, d.bytes);
    for (const auto& r : ranges) {
      const json want = single_reader(d.bytes, r.start, r.end);
      EXPECT_EQ(read(w, path, r.start, r.end), want) << d.name << " " << r.start << "-" << r.end;
      EXPECT_EQ(read(here, path, r.start, r.end), want) << d.name << " " << r.start << "-" << r.end << " in process";
    }
  }
  // The fixtures reach what they are for: the repair changes the late page, so reading it
  // alone (no repair) and in order (repaired) differ, and the damaged pages read empty.
  const json late_alone = single_reader(repaired_on_the_way(36, 2, 31), 31, 31);
  ASSERT_TRUE(late_alone.contains("ok"));
  EXPECT_EQ(late_alone["ok"][0][0], "Page 31 old");
  const json in_order = read(w, files / "repaired.pdf", 1, 36);
  ASSERT_TRUE(in_order.contains("ok")) << in_order.dump();
  EXPECT_EQ(in_order["ok"][0][30], "Page 31 new");
  const json damaged = read(w, files / "damaged.pdf", 1, 40);
  ASSERT_TRUE(damaged.contains("ok")) << damaged.dump();
  EXPECT_NE(damaged["ok"][0][11].get<std::string>().find("line 7 of page 12"), std::string::npos);
  EXPECT_EQ(damaged["ok"][0][12], "");
  EXPECT_EQ(damaged["ok"][0][39], "");
  // And the pages were read side by side: more than one helper has been at work, and
  // only the documents the extractor complained about were read again in one.
  EXPECT_GE(test::extraction_helpers_of(w.pid()).size(), 2u);
  const std::string log = test::read_file(w.log_file());
  for (const char* name : {"repaired.pdf", "damaged.pdf"})
    EXPECT_NE(log.find(std::string(name) + "; its pages are read again in one helper"), std::string::npos) << name;
  for (const char* name : {"varied.pdf", "encrypted.pdf"})
    EXPECT_EQ(log.find(std::string(name) + "; its pages are read again"), std::string::npos) << name;
}

TEST_F(PdfTextShares, RangeRefusals) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  const std::string path = put("forty.pdf", make_pdf(varied_pages(40)));
  struct Case {
    std::string path;
    std::uint32_t start, end;
    std::string error;
  } cases[] = {
      {path, 0, 40, pdf_ops::invalid_range_message(0, 40)},
      {path, 30, 20, pdf_ops::invalid_range_message(30, 20)},
      {path, 41, 100, "page range 41-100 is past the end: the PDF has 40 pages"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(w, c.path, c.start, c.end), json({{"error", c.error}})) << c.start;
}

TEST_F(PdfTextShares, AHelperThatCrashesAnswersTheCrashText) {
  // Every helper crashes on these bytes; the app answers and goes on reading other files.
  const std::string bytes = make_pdf(varied_pages(40));
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER_TEST_CRASH", bytes.substr(0, 8)}});
  w.program() = WUX_TEST_BIN;
  ASSERT_TRUE(w.start());
  const std::string path = put("crash.pdf", bytes);
  EXPECT_EQ(read(w, path, 1, 40), json({{"error", std::string(pdf_ops::kTextCrashed)}}));
  const std::string other = put("other.txt", test::helper_text("still here"));
  EXPECT_EQ(w.call("read_file_text", {{"path", other}})["ok"], "1\tstill here");
}

TEST_F(PdfTextShares, AnExtractionStoppedAtItsTimeLimitIsNoCrash) {
  // Jobs have 1 s here; the helper never ends its work on the first PDF and crashes on the
  // second.
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER_TEST_HANG", "%PDF-wux-hang"},
                                                  {"WUX_EXTRACT_HELPER_TEST_CRASH", "%PDF-wux-crash"},
                                                  {"WUX_EXTRACT_TEST_TIME_MS", "1000"}});
  w.program() = WUX_TEST_BIN;
  ASSERT_TRUE(w.start());
  const std::string heavy = put("heavy.pdf", test::pdf_head("%PDF-wux-hang: a page the reader never gets through"));
  const std::string broken = put("broken.pdf", test::pdf_head("%PDF-wux-crash: a page the reader crashes on"));
  struct Case {
    std::string cmd, path;
    json want;
  } cases[] = {
      {"pdf_extract_text", heavy,
       {{"error", "cannot extract text: the extraction was stopped at its time limit of 1 second"}}},
      {"read_file_text", heavy,
       {{"error", "The text of " + heavy +
                      " could not be extracted within its time limit of 1 second. Inspect or split it with local "
                      "commands via Bash instead."}}},
      {"pdf_extract_text", broken, {{"error", std::string(pdf_ops::kTextCrashed)}}},
      {"read_file_text", broken, {{"error", "background task failed"}}},
  };
  for (const auto& c : cases) {
    json args = {{"path", c.path}};
    if (c.cmd == "pdf_extract_text") args.update({{"start", 1}, {"end", 1}});
    EXPECT_EQ(answer_of(w.call(c.cmd, args, "main", 60)), c.want) << c.cmd << " " << c.path;
  }
  EXPECT_NE(test::read_file(w.log_file()).find("overran its time limit and was stopped"), std::string::npos);
  const std::string other = put("other.txt", test::helper_text("still here"));
  EXPECT_EQ(w.call("read_file_text", {{"path", other}})["ok"], "1\tstill here");
}

}  // namespace
}  // namespace wux
