// The release executable with a library preloaded that offers it the settings of the test
// builds (hardening/preloaded_settings.cpp): it reports its own version, builds its context
// and starts the extraction helper beside it, as without the library.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/json.h"
#include "support/harness.h"
#include "support/helper_docs.h"
#include "support/process.h"

namespace wux {
namespace {

using test::HeadlessWux;

std::map<std::string, std::string> preloading() {
  std::map<std::string, std::string> env{{"LD_PRELOAD", WUX_PRELOADED_SETTINGS}};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime otherwise insists on coming first among the libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string before = asan && *asan ? std::string(asan) + ":" : std::string();
  env["ASAN_OPTIONS"] = before + "verify_asan_link_order=0";
#endif
  return env;
}

// What `wux --version` prints, started with `extra` in a home of its own.
std::string version_line(std::map<std::string, std::string> extra) {
  test::TempDir home;
  const std::string runtime = home / "run";
  ::mkdir(runtime.c_str(), 0700);
  extra["HOME"] = home.path();
  extra["XDG_RUNTIME_DIR"] = runtime;
  for (const char* xdg : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) extra[xdg] = home / xdg;
  test::Proc p = test::spawn({WUX_BIN, "--version"}, extra);
  std::string out = test::drain(p.out);
  EXPECT_EQ(test::wait_exit(p.pid, 30), 0) << test::drain(p.err);
  ::close(p.out);
  ::close(p.err);
  return out;
}

// Whether the process has `file` mapped (the loader maps it under its real path).
bool maps(pid_t pid, const std::string& file) {
  const std::string real = std::filesystem::canonical(file).string();
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);)
    if (line.ends_with(" " + real)) return true;
  return false;
}

TEST(PreloadedSettings, TheReleaseExecutableTakesNone) {
  EXPECT_EQ(version_line(preloading()), version_line({}));

  HeadlessWux w(preloading());
  ASSERT_TRUE(w.start()) << w.errors();
  ASSERT_TRUE(maps(w.pid(), WUX_PRELOADED_SETTINGS));
  test::TempDir files;
  test::write_file(files / "a.txt", test::helper_text("read by the helper"));
  EXPECT_EQ(w.call("read_file_text", {{"path", files / "a.txt"}}, "main", 30)["ok"], "1\tread by the helper");
  EXPECT_FALSE(test::extraction_helpers_of(w.pid()).empty());
  EXPECT_EQ(test::read_file(w.log_file()).find("no extraction helper"), std::string::npos);
}

}  // namespace
}  // namespace wux
