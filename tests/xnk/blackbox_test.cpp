// The kit's cards through the real executable: the page shows them, the control socket
// plays the desktop that scrolls their lists and reads what the rows show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace wux::test {
namespace {

class KitCards : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wux_.start());
    ASSERT_TRUE(control_.connect_to(sock_));
    ASSERT_TRUE(control_.wait_for_setup());
  }
  json show(const ordered_json& files) {
    const int id = next_++;
    const std::string payload = ordered_json{{"files", files}}.dump();
    wux_.page().send({{"id", id},
                      {"window", "main"},
                      {"cmd", "xnk_show_persistent_notification"},
                      {"args", {{"payload", payload}}}});
    for (;;) {
      auto l = wux_.page().line(30);
      if (!l) return nullptr;
      auto j = json::parse(*l);
      if (!j.contains("event") && j["id"] == id) return j;
    }
  }
  TempDir dir_;
  std::string sock_ = dir_ / "control.sock";
  HeadlessWux wux_{{}, {"--sim-control", sock_, "--virtual-clock"}};
  SimControl control_;
  int next_ = 1;
};

ordered_json item(const std::string& name, const std::string& path) {
  return {{"id", name}, {"fileName", name}, {"filePath", path}, {"docType", "pdf"}, {"extension", "pdf"}};
}

// A row made as the list scrolls to it shows what it would have shown had it been made when
// the card appeared: what was at the file's path then decides its icon. A card of 10,000
// files has the cases far down; a card of the same files shows them in its first view.
TEST_F(KitCards, ARowScrolledToLateShowsItsFileAsItWasWhenTheCardAppeared) {
  namespace fs = std::filesystem;
  const fs::path files = fs::path(dir_.path()) / "files";
  fs::create_directories(files);
  enum class At { nothing, file, folder };
  struct Case {
    const char* name;
    At before, after;  // at the path when the cards appear, and when the rows are scrolled to
    const char* icon;
  };
  const Case cases[] = {
      {"kept.pdf", At::file, At::file, "file"},
      {"deleted.pdf", At::file, At::nothing, "file"},
      {"missing.pdf", At::nothing, At::nothing, "symbol"},
      {"created.pdf", At::nothing, At::file, "symbol"},
      {"folder", At::folder, At::nothing, "folder"},
  };
  const auto put = [&](const Case& c, At what) {
    fs::remove_all(files / c.name);
    if (what == At::file) std::ofstream(files / c.name) << "x";
    if (what == At::folder) fs::create_directory(files / c.name);
  };
  constexpr int kRows = 10'000, kFar = 9'000;
  ordered_json longer = ordered_json::array(), shorter = ordered_json::array();
  for (int i = 0; i < kRows; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - kFar);
    const bool special = i >= kFar && k < std::size(cases);
    const std::string name = special ? cases[k].name : "n" + std::to_string(i) + ".pdf";
    longer.push_back(item(name, (files / name).string()));
    if (special) shorter.push_back(longer.back());
  }
  for (const Case& c : cases) put(c, c.before);
  ASSERT_EQ(show(longer)["ok"], nullptr);
  ASSERT_EQ(show(shorter)["ok"], nullptr);
  control_.ok("clock.advance", {{"ms", 500}});
  ASSERT_EQ(control_.ok("kit.cards").size(), 2u);
  for (const Case& c : cases) put(c, c.after);

  json want = json::array();
  for (std::size_t k = 0; k < std::size(cases); ++k)
    want.push_back(
        {{"row", kFar + static_cast<int>(k)}, {"name", cases[k].name}, {"checked", true}, {"icon", cases[k].icon}});
  const json scrolled = control_.ok("kit.scroll", {{"card", 0}, {"row", kFar}});
  EXPECT_EQ(scrolled["top"], kFar);
  EXPECT_EQ(scrolled["rows"], want);
  // The card whose rows were made when it appeared shows the same.
  const json first = control_.ok("kit.scroll", {{"card", 1}, {"row", 0}});
  ASSERT_EQ(first["rows"].size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(first["rows"][k]["icon"], want[k]["icon"]) << k;

  // Scrolled past the end, the list stops with its last row at the bottom; those rows' files
  // were never there.
  const json end = control_.ok("kit.scroll", {{"card", 0}, {"row", kRows}});
  EXPECT_EQ(end["top"], kRows - 5);
  ASSERT_EQ(end["rows"].size(), 5u);
  EXPECT_EQ(end["rows"][4], (json{{"row", kRows - 1}, {"name", "n9999.pdf"}, {"checked", true}, {"icon", "symbol"}}));
  for (const json& bad : {json{{"card", 2}, {"row", 0}}, json{{"card", 0}}, json{{"card", 0}, {"row", -1}}})
    EXPECT_FALSE(control_.err("kit.scroll", bad).empty()) << bad.dump();
}

}  // namespace
}  // namespace wux::test
