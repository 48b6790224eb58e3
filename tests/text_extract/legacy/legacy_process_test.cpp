// read_file_text of legacy Office files and workbooks through the headless page socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/harness.h"
#include "support/process.h"
#include "text_extract/legacy/biff8_writer.h"
#include "text_extract/legacy/cfb_writer.h"
#include "text_extract/legacy/doc_writer.h"
#include "text_extract/legacy/xlsx_writer.h"

namespace wux {
namespace {

// A file that can't be opened gives an empty string, so a wrong fixture path shows up as a failed
// extraction and not here.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(WUX_LEGACY_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rebuilds the numbering the command applies: "a\nb" becomes "1\ta\n2\tb". Empty text still gets a
// "1\t", and a final newline would open one more numbered line, which is why the test trims the
// wanted text first.
std::string numbered(const std::string& text) {
  std::string out;
  std::size_t n = 1, pos = 0;
  for (;;) {
    const auto nl = text.find('\n', pos);
    out += std::to_string(n++) + "\t" + text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (nl == std::string::npos) break;
    out += "\n";
    pos = nl + 1;
  }
  return out;
}

TEST(LegacyThroughThePage, ReadFileTextAnswers) {
  test::TempDir home;
  const std::string runtime = home / "run", sock = home / "page.sock";
  // The runtime directory has to exist before the app starts, with access for its owner only, as
  // XDG demands.
  mkdir(runtime.c_str(), 0700);
  test::Proc app = test::spawn({WUX_BIN, "--headless", "--page-socket", sock},
                               {{"HOME", home.path()}, {"XDG_RUNTIME_DIR", runtime}});
  test::Page page;
  ASSERT_TRUE(page.connect_to(sock, 20));

  // Returns the path so that it can be used inside the request: the file is written while the
  // arguments are built, before the request is sent.
  auto put = [&](const std::string& name, const std::string& bytes) {
    test::write_file(home / name, bytes);
    return home / name;
  };
  using test::write_cfb;
  // Differs from an ordinary simple_doc only in the version number, 0x0065 instead of 0x00C1, so
  // that number alone must lead to the Word 6/95 message.
  const std::string word6 = [] {
    auto d = test::simple_doc(u"old");
    d.nfib = 0x0065;
    return test::write_doc(d);
  }();
  // A cell without a type counts as numeric in SpreadsheetML, yet the first one holds "abc". The
  // text is still wanted, and cells without references are expected in consecutive columns.
  const std::string refused_by_primary =
      test::write_xlsx({{"S", "", "worksheet", "<row><c><v>abc</v></c><c><v>2</v></c></row>"}});
  // For an ok case want is the text before numbering; otherwise it is the complete error message.
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    std::string want;
  };
  // In made.doc \r ends a paragraph, \x07 ends a table cell and the second \x07 in a row ends the
  // table row. All cases share one connection, so a refusal must leave the page able to answer the
  // next request.
  const std::vector<Case> cases = {
      {"sample.doc", fixture("sample.doc"), true,
       "Report\nEnergy is mc2 and water is H2O.\n1. First step\n2. Second step\n3. Third step\n"
       "\u2022 Apple\n\u2022 Pear\nA1\tB1\nA2\tB2\nCaf\u00e9 \u201cquoted\u201d \u2014 end."},
      {"book.xls", fixture("book.xls"), true,
       "--- Sheet: Data ---\nName\tValue\tWhen\tOk\nalpha\t3.5\t2023-03-15\t1\nbeta\t7\t\t1234567\n\n"
       "--- Sheet: Secret (hidden) ---\nhidden text\n\n"},
      {"book.xlsx", fixture("book.xlsx"), true,
       "--- Sheet: Data ---\nName\tValue\tWhen\tOk\nalpha\t3.5\t2023-03-15\t1\nbeta\t7\t\t1234567\n\n"
       "--- Sheet: Secret (hidden) ---\nhidden text"},
      {"made.doc", test::write_doc(test::simple_doc(u"one\rtwo\x07three\x07\x07")), true, "one\ntwo\tthree"},
      {"fallback.xlsx", refused_by_primary, true, "--- Sheet: S ---\nabc\t2"},
      {"slides.ppt", write_cfb({{"PowerPoint Document", "x"}, {"Current User", "y"}}), false,
       "This is a legacy PowerPoint 97-2003 presentation (.ppt); its text cannot be extracted directly. Ask the "
       "user to save it as .pptx or PDF, then Read that file."},
      {"old.doc", word6, false,
       "This .doc file uses the Word 6/95 format, which is not supported. Ask the user to save it as .docx or PDF, "
       "then Read that file."},
      {"old.xls", write_cfb({{"Book", "x"}}), false,
       "This is a legacy Excel 5.0/95 workbook; its text cannot be extracted directly. Ask the user to save it as "
       ".xlsx or PDF, then Read that file."},
      {"secret.docx", write_cfb({{"EncryptionInfo", "x"}, {"EncryptedPackage", "y"}}), false,
       "This document is password-protected, so its text cannot be extracted. Ask the user for an unprotected copy "
       "or a PDF export."},
  };
  int id = 1;
  for (const auto& c : cases) {
    page.send({{"id", id}, {"window", "main"}, {"cmd", "read_file_text"}, {"args", {{"path", put(c.name, c.bytes)}}}});
    const json r = page.reply(60);
    // The reply echoes the request's id, which ties each answer to its own case.
    ASSERT_EQ(r.value("id", 0), id) << c.name << ": " << r.dump();
    if (c.ok) {
      ASSERT_TRUE(r.contains("ok")) << c.name << ": " << r.dump();
      // The command numbers the lines of the text it gets.
      std::string want = c.want;
      while (!want.empty() && want.back() == '\n') want.pop_back();
      // Compares only as many bytes as the wanted text has, so whatever the reply adds after it
      // doesn't matter.
      EXPECT_EQ(r["ok"].get<std::string>().substr(0, numbered(want).size()), numbered(want)) << c.name;
    } else {
      ASSERT_TRUE(r.contains("err")) << c.name << ": " << r.dump();
      EXPECT_EQ(r["err"], c.want) << c.name;
    }
    ++id;
  }
  kill(app.pid, SIGTERM);
  // Waits for the exit while home still exists; being declared first, it is destroyed last.
  test::wait_exit(app.pid, 20);
}

}  // namespace
}  // namespace wux
