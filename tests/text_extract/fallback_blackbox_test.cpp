// The real executable when no extraction helper can be started: it runs the jobs itself, in
// the module it loads on the first one, and answers exactly what a helper would. Until then
// it maps none of the document, sound and HTTP libraries (read from /proc/<pid>/maps).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/zip_writer.h"
#include "text_extract/pdf_fixture.h"

namespace wux {
namespace {

using test::HeadlessWux;

// The libraries (by file name) of the process's mappings that contain `part`.
std::vector<std::string> mapped(pid_t pid, std::string_view part) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    if (name.find(part) != std::string::npos && (out.empty() || out.back() != name)) out.push_back(name);
  }
  return out;
}

// Mapped only by the module of the in-process jobs, by the sound server's, or with the HTTP
// client's first call (libcurl and what it brings).
const char* const kOnDemand[] = {"libpoppler", "libqpdf",  "libnss3", "libopenjp2", "libtiff",
                                 "libpulse",   "libwebrtc_audio", "libsndfile", "libcurl", "libssh2",
                                 "libldap",    "libgnutls", "wux-extract.so", "wux-audio.so"};

struct Call {
  const char* cmd;
  json args;
};

class Fallback : public ::testing::Test {
 protected:
  test::TempDir files;
  std::string at(const std::string& name, std::string_view bytes) {
    const std::string p = files / name;
    test::write_file(p, bytes);
    return p;
  }
  // Every job kind, with answers and refusals of each reader that the module carries.
  std::vector<Call> calls() {
    const std::string pdf = at("three.pdf", test::make_numbered_pdf(3));
    const std::string locked = at("locked.pdf", test::make_pdf({"secret"}, {.encrypt = true, .user_password = "u"}));
    const std::string junk = at("junk.pdf", "%PDF-1.4 not really");
    const std::string docx = at("a.docx", test::make_zip({{"word/document.xml",
                                                          test::docx_document("<w:p><w:r><w:t>Hello docx</w:t></w:r></w:p>")}}));
    return {
        {"read_file_text", {{"path", docx}}},
        {"read_file_text", {{"path", at("a.rtf", "{\\rtf1\\ansi Hello \\b rtf\\b0\\par second}")}}},
        {"read_file_text", {{"path", at("a.txt", "caf\xe9 in cp1252\nline two")}}},
        {"read_file_text", {{"path", pdf}}},
        {"read_file_text", {{"path", at("broken.docx", "PK\x03\x04 broken")}}},
        {"pdf_extract_text", {{"path", pdf}, {"start", 2}, {"end", 9}}},
        {"pdf_extract_text", {{"path", junk}, {"start", 1}, {"end", 1}}},
        {"pdf_extract_text", {{"path", locked}, {"start", 1}, {"end", 1}}},
        {"pdf_page_count", {{"path", pdf}}},
        {"pdf_page_count", {{"path", junk}}},
        {"pdf_page_count", {{"path", locked}}},
        {"pdf_extract_pages", {{"path", pdf}, {"start", 2}, {"end", 3}}},
        {"pdf_extract_pages", {{"path", pdf}, {"start", 4}, {"end", 5}}},
    };
  }
};

TEST_F(Fallback, JobsRunInProcessAnswerAsAHelperDoes) {
  const auto list = calls();
  HeadlessWux helped;
  ASSERT_TRUE(helped.start());
  // A helper that cannot be started (the test build is told of one that is not there): the
  // pool gives up on it and runs the job itself.
  HeadlessWux alone({{"WUX_EXTRACT_HELPER", files / "no-such-helper"}, {"WUX_AUDIO", "pulse"}});
  alone.program() = WUX_TEST_BIN;
  ASSERT_TRUE(alone.start());
  for (const char* lib : kOnDemand) EXPECT_EQ(mapped(alone.pid(), lib), std::vector<std::string>{}) << lib;

  int answered = 0;
  for (const auto& c : list) {
    const json want = helped.call(c.cmd, c.args);
    const json got = alone.call(c.cmd, c.args);
    ASSERT_FALSE(want.is_null()) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(got, want) << c.cmd << " " << c.args.dump();
    EXPECT_NE(want.value("err", ""), "background task failed") << c.cmd << " " << c.args.dump();
    answered += want.contains("ok");
  }
  EXPECT_GE(answered, 6);
  EXPECT_EQ(mapped(alone.pid(), "wux-extract.so"), std::vector<std::string>{"wux-extract.so"});
  EXPECT_FALSE(mapped(alone.pid(), "libpoppler").empty());
  // The helped process parsed nothing itself.
  EXPECT_EQ(mapped(helped.pid(), "libpoppler"), std::vector<std::string>{});
  EXPECT_EQ(mapped(helped.pid(), "wux-extract.so"), std::vector<std::string>{});
}

}  // namespace
}  // namespace wux
