#pragma once
// The plugin services after single-instance and logging: cors-fetch, opener, dialog,
// deep-link, fs, os, updater, process, autostart.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/core.h"

namespace wux::platform {

class ServiceCall;
template <class S>
class ServiceTable;

// ---- opener: URLs in their default application (xdg-open, never a shell), within the scopes.
class OpenerService final : public Service {
 public:
  std::string name() const override { return "opener"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
};
// `*` in a pattern stands for any run of characters; nothing else is special.
bool url_pattern_match(std::string_view pattern, std::string_view url);

// ---- dialog: the answers come from a DialogBackend in the app's managed state (a desktop
// backend puts its native dialogs there, tests a ScriptedDialogs); none means "cancelled".
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // kind: "open", "save", "message", "ask", "confirm"; the call's arguments. The answer is the
  // reply value (a path, a list of paths, a boolean, or null when cancelled).
  virtual Result<ordered_json> show(const std::string& kind, const json& args) = 0;
};
class ScriptedDialogs final : public DialogBackend {
 public:
  void push(Result<ordered_json> answer);
  Result<ordered_json> show(const std::string& kind, const json& args) override;
  // What was asked, in order.
  std::vector<std::pair<std::string, json>> asked() const;

 private:
  mutable std::mutex m_;
  std::deque<Result<ordered_json>> answers_;
  std::vector<std::pair<std::string, json>> asked_;
};
class DialogService final : public Service {
 public:
  std::string name() const override { return "dialog"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
};

class EventAreaService;

// ---- deep-link: URLs of the configured schemes from the command line or a second launch.
// Each list of URLs opened reaches every window's page as "deep-link://new-url": at once when
// the page listens, else once it does. The start's own URLs wait so for the windows the start
// opens; a later list, for the windows there when it comes. A list counts as heard only once
// a listener of the page ran with it: one the page went without waits for the next page.
class DeepLinkService final : public Service {
 public:
  static constexpr const char* kEvent = "deep-link://new-url";
  // What a window's page that does not listen yet is kept, the newest kept: lists, and URLs in them.
  static constexpr std::size_t kHeldLists = 16;
  static constexpr std::size_t kHeldUrls = 64;

  std::string name() const override { return "deep-link"; }
  // Reads the schemes, takes the launch's URLs, registers the scheme handler entry and
  // listens for second launches.
  Status init(CoreApp& app) override;
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
  std::optional<std::vector<std::string>> current() const;
  // The URLs of `args` whose scheme is one of ours.
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;
  // Delivers URLs opened while the application runs: kept as current, sent to every page,
  // in the order the calls came.
  void open_urls(CoreApp& app, std::vector<std::string> urls);
  void window_closed(CoreApp& app, const std::string& label) override;

 private:
  // Main thread.
  void deliver(CoreApp& app, std::vector<std::string> urls);
  void hold(const std::string& window, const std::vector<std::string>& urls);
  void send_held(CoreApp& app, const std::string& window);
  void send(CoreApp& app, const std::string& window, std::vector<std::string> urls);
  // What became of a list sent: its page heard it, or it waits again for the page to listen
  // (no listener ran) or for the next page (the page went before it heard it).
  enum class Settled { Heard, Unheard, PageWent };
  void settle(const std::string& window, std::uint64_t id, Settled how);
  bool listens(const std::string& window) const;

  mutable std::mutex m_;
  EventAreaService* events_ = nullptr;  // who listens, found once at the start
  std::vector<std::string> schemes_;
  std::optional<std::vector<std::string>> current_;
  // Per window label: the lists its page has not heard yet, oldest first.
  std::map<std::string, std::deque<std::vector<std::string>>> held_;
  // Per window label: the lists sent to its page that it has not said it heard, oldest first.
  struct Sent {
    std::uint64_t id;
    std::vector<std::string> urls;
  };
  std::map<std::string, std::deque<Sent>> sent_;
  std::uint64_t next_sent_ = 1;
};
// The desktop entry that makes the running executable the handler of `schemes`; with an
// icon name, the entry shows that icon of the icon theme (in lists and on notifications).
// Its StartupWMClass is `name`, the class the application's windows carry.
std::string scheme_handler_entry(const std::string& name, const std::string& exe, const std::vector<std::string>& schemes,
                                 const std::string& icon = "");
// Where the icon theme finds an application icon of `size` pixels named `name`:
// <data home>/icons/hicolor/<size>x<size>/apps/<name>.png; empty for a size the theme has
// no folder for.
std::string theme_icon_path(const std::string& data_home, const std::string& name, std::uint32_t size);

// ---- fs: file access within `$DOWNLOAD` and below.
class FsService final : public Service {
 public:
  std::string name() const override { return "fs"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
};
// Makes `path` absolute and canonical (".." and symlinks resolved; a missing tail is
// resolved lexically below its deepest existing folder) and matches it against the scope
// entries (`{"path": "$DOWNLOAD"}`, `{"path": "$DOWNLOAD/**"}`). The canonical path, or the
// refusal text.
Result<std::string> fs_scope_check(const std::string& path, const json& scope, const std::string& download);
inline constexpr std::uint64_t kFsMaxRead = 104'857'600;
// Every file the page's newer fs commands (and images) open goes through here: the path is
// checked against the calling command's fs scope, then opened without following a link at
// its end; anything but a regular file is refused. The descriptor, or the refusal text.
Result<int> fs_scoped_open(CoreApp& app, const Invocation& inv, const std::string& path, int flags, mode_t mode = 0644);
// A regular file's bytes (at most `max`), opened as fs_scoped_open opens it.
Result<std::string> fs_read_scoped(CoreApp& app, const Invocation& inv, const std::string& path, std::uint64_t max);
// Bytes as the JSON text of the array of numbers the page reads them as, written straight
// to text: a value tree of one element per byte costs dozens of times the bytes.
std::string byte_array_text(std::string_view bytes);
// The line reader, open and write handles and watches.
void add_fs_handle_commands(ServiceTable<FsService>& t);
inline constexpr std::uint64_t kFsMaxLine = 16u << 20;
// Open line readers and files of all pages together: far below the process's descriptor
// limit, so the stores, document reading and commands always find descriptors.
inline constexpr std::size_t kFsMaxOpenHandles = 128;
// Watches of all pages together, and the folders they hold together: one inotify instance
// serves them all, and its folders count against the user's inotify watches.
inline constexpr std::size_t kFsMaxWatches = 128;
inline constexpr std::size_t kFsMaxWatchedFolders = 4096;

// ---- os
class OsService final : public Service {
 public:
  std::string name() const override { return "os"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
};
// os_type, platform, family, version, arch, exe_extension, eol.
ordered_json os_info();
// The user's locale as a BCP-47 tag ("en-US") from LC_ALL, LC_MESSAGES or LANG; none for C/POSIX.
std::optional<std::string> os_locale();

// ---- updater: the configuration is validated at start (a refusal fails the build of the
// application).
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // the Base64 of the two-line minisign public-key text
  std::string key_id;  // 8 bytes
  std::string public_key;  // 32 bytes of Ed25519
};
Result<UpdaterConfig> parse_updater_config(const json& plugins);
// Verifies a minisign signature text (four lines) over `data` with the Base64 key text.
Status verify_update_signature(const std::string& pubkey_b64, std::string_view data, std::string_view signature_text);
// The service itself is in platform/services/updater.h.

// ---- process
class ProcessService final : public Service {
 public:
  std::string name() const override { return "process"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
};

// ---- autostart: an XDG autostart entry, `<config>/autostart/<identifier>.desktop`.
class AutostartService final : public Service {
 public:
  explicit AutostartService(std::vector<std::string> args) : args_(std::move(args)) {}
  std::string name() const override { return "autostart"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
  // What the launch-at-login entry starts the executable with.
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::vector<std::string> args_;
};
namespace autostart {
std::string entry_path(const App& app);
// The entry's text: starts `exe` (canonical) with exactly `args`.
std::string entry_text(const std::string& name, const std::string& exe, const std::vector<std::string>& args);
Status enable(const App& app, const std::vector<std::string>& args);
Status disable(const App& app);
bool is_enabled(const App& app);
// The canonical path of the running executable.
Result<std::string> current_exe();
// One argument of an Exec line, quoted and escaped as the desktop-entry rules ask.
std::string exec_arg(std::string_view arg);
}  // namespace autostart

}  // namespace wux::platform
