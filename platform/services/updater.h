#pragma once
// The updater: reads the update manifest at the configured https endpoint, downloads the update
// for this target with progress on the page's channel, verifies its minisign signature against
// the built-in key, and installs the executable, the desktop module and the extraction helper
// as one set. The page asks for the restart afterwards (`plugin:process|restart`).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/services/plugin_services.h"

namespace wux::platform {

// One version of the manifest.
struct UpdateManifest {
  std::string version, notes, pub_date, url, signature;
};
// Reads the manifest text for `target` ("linux-x86_64"); the error names what is wrong.
Result<UpdateManifest> parse_update_manifest(std::string_view text, const std::string& target);
// Orders "1.2.3" style versions by their numbers; a pre-release ("1.2.3-rc.1") sorts before its
// release. -1, 0, 1; none when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// "linux-" and the machine's architecture.
std::string update_target();

// The files of one install set, as the update archive names them.
inline constexpr const char* kUpdateExe = "wux";
inline constexpr const char* kUpdateModule = "wux-gtk.so";
inline constexpr const char* kUpdateHelper = "wux-extract-helper";
// The three files of a ustar archive; anything else in it is refused.
Result<std::map<std::string, std::string>> read_update_archive(std::string_view tar);
// Puts the set in place in `dir` (the executable under `exe_name`): every new file is written
// beside its target first, the old ones are kept until all new ones are in place, and restored
// when anything fails.
Status install_update_set(const std::string& dir, const std::string& exe_name,
                          const std::map<std::string, std::string>& files);

class UpdaterService final : public Service {
 public:
  std::string name() const override { return "updater"; }
  Status init(CoreApp& app) override;
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
  const UpdaterConfig& config() const { return config_; }

  struct Update;

 private:
  static const ServiceTable<UpdaterService>& commands();
  Result<ordered_json> check(ServiceCall& c);
  Result<ordered_json> start(ServiceCall& c, std::uint64_t rid, const json* on_event, bool download, bool install);
  Status download_update(Update& u, Channel& channel, const std::string& cache, std::uint64_t id);
  Status install_update(Update& u);
  std::shared_ptr<Update> find(std::uint64_t rid);
  // The id of the entry for the update a check found: the entry of an earlier check of the
  // same update, else a new one; the oldest idle entries beyond a few go, with their files.
  std::uint64_t keep(const UpdateManifest& m);
  UpdaterConfig config_;
  std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<Update>> updates_;
  std::uint64_t next_rid_ = 1;
  // Held while a set is put in place: one install at a time.
  std::mutex install_m_;
};

}  // namespace wux::platform
