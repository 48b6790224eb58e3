// Depth-limited JSON, and opening below the fs scope without following links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "platform/services/fs_scope.h"
#include "support/harness.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using platform::ScopedPath;

// Checks both sides of the bound: kJsonMaxDepth nested arrays still parse, one more level is
// refused.
TEST(JsonDepth, NestingBeyondTheLimitIsRefusedByEveryParser) {
  const std::string ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  const std::string deep = "[" + ok + "]";
  EXPECT_TRUE(parse_json(ok));
  EXPECT_TRUE(parse_ordered_json(ok));
  EXPECT_TRUE(parse_json_strict(ok));
  // One level too many tests the exact bound. The 200000 arrays and 100000 objects are deep enough
  // that a parser recursing once per level without a limit could run out of stack instead of
  // returning an error.
  for (const std::string& t : {deep, std::string(200000, '[') + std::string(200000, ']'),
                               [] {
                                 std::string s;
                                 for (int i = 0; i < 100000; ++i) s += R"({"a":)";
                                 return s + "1" + std::string(100000, '}');
                               }()}) {
    EXPECT_EQ(parse_json(t).error(), json_too_deep_text(kJsonMaxDepth));
    EXPECT_EQ(parse_ordered_json(t).error(), json_too_deep_text(kJsonMaxDepth));
    EXPECT_EQ(parse_json_strict(t).error(), json_too_deep_text(kJsonMaxDepth));
  }
  // Other refusals keep their texts.
  EXPECT_EQ(parse_json_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_FALSE(parse_json("[1,"));
}

class FsScope : public testing::Test {
 protected:
  // Both folders hold a file named f, so an open that wrongly followed a link to the outside would
  // find a file and succeed, not fail for want of one.
  void SetUp() override {
    fs::create_directories(dl + "/sub");
    fs::create_directories(out);
    std::ofstream(dl + "/sub/f") << "inside";
    std::ofstream(out + "/f") << "outside";
  }
  // A refused path fails the test but does not stop it; the caller then goes on with an empty
  // ScopedPath.
  ScopedPath resolve(const std::string& p) {
    auto r = platform::fs_scope_resolve(p, scope, dl);
    EXPECT_TRUE(r) << p << ": " << r.error();
    return r ? *r : ScopedPath{};
  }
  // Must stay declared before dl and out, whose initialisers use it.
  test::TempDir home;
  std::string dl = home / "Downloads", out = home / "outside";
  // The first entry grants the folder itself, the second what lies below it.
  json scope = json::array({{{"path", "$DOWNLOAD"}}, {{"path", "$DOWNLOAD/**"}}});
};

TEST_F(FsScope, ResolvesToTheGrantedFolderAndThePathBelowIt) {
  auto p = resolve(dl + "/sub/../sub/f");
  EXPECT_EQ(p.base, dl);
  EXPECT_EQ(p.rel, "sub/f");
  // The granted folder itself is split at its parent, so rel still names something to open.
  auto self = resolve(dl + "/");
  EXPECT_EQ(self.base, home.path());
  EXPECT_EQ(self.rel, "Downloads");
  // The second path begins with the granted folder but its dots lead to home/outside/f, so a plain
  // prefix comparison would let it through.
  for (const std::string& bad : {out + "/f", dl + "/../outside/f", std::string("relative"), std::string("/")})
    EXPECT_FALSE(platform::fs_scope_resolve(bad, scope, dl)) << bad;
}

TEST_F(FsScope, ALinkPutInPlaceAfterTheCheckIsNotFollowed) {
  auto p = resolve(dl + "/sub/f");
  // The folder is swapped for a link to the outside between check and open.
  fs::rename(dl + "/sub", dl + "/gone");
  ASSERT_EQ(::symlink(out.c_str(), (dl + "/sub").c_str()), 0);
  auto fd = platform::open_beneath(p, O_RDONLY);
  EXPECT_FALSE(fd);
  // An absolute link inside the folder cannot lead out either.
  ASSERT_EQ(::symlink((out + "/f").c_str(), (dl + "/gone/abs").c_str()), 0);
  // Built by hand, without resolve, so that the refusal has to come from open_beneath.
  EXPECT_FALSE(platform::open_beneath(ScopedPath{dl + "/gone/abs", dl, "gone/abs"}, O_RDONLY));
  // The real file beside the link opens, which ties the refusal above to the link and not to the
  // folder.
  EXPECT_TRUE(platform::open_beneath(ScopedPath{dl + "/gone/f", dl, "gone/f"}, O_RDONLY));
}

TEST_F(FsScope, RecursiveMkdirFailsOnAFileAndPassesOnAFolder) {
  EXPECT_FALSE(platform::mkdir_beneath(resolve(dl + "/sub/f"), 0755, true));
  EXPECT_FALSE(platform::mkdir_beneath(resolve(dl + "/sub/f/below"), 0755, true));
  EXPECT_TRUE(platform::mkdir_beneath(resolve(dl + "/sub"), 0755, true));
  EXPECT_TRUE(platform::mkdir_beneath(resolve(dl + "/a/b/c"), 0755, true));
  EXPECT_TRUE(fs::is_directory(dl + "/a/b/c"));
  // The folder exists from the recursive call above; without the recursive flag that is an error.
  EXPECT_FALSE(platform::mkdir_beneath(resolve(dl + "/a/b/c"), 0755, false));
  ASSERT_EQ(::symlink(out.c_str(), (dl + "/link").c_str()), 0);
  EXPECT_FALSE(platform::mkdir_beneath(ScopedPath{dl + "/link/x", dl, "link/x"}, 0755, true));
  // A followed link would have left x here.
  EXPECT_FALSE(fs::exists(out + "/x"));
}

}  // namespace
}  // namespace wux
