#pragma once
// The read-only application context the framework is built from.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/app.h"

namespace wux::platform {

// Where a page's content comes from.
struct Origin {
  bool local = true;   // the application's own content (asset scheme, or the headless page socket)
  std::string url;     // the page's URL when remote
};

// Decides over `plugin:` commands per window label and origin.
class AccessControl {
 public:
  virtual ~AccessControl() = default;
  // Ok when the page may call `command`; else the refusal text.
  virtual Status check(std::string_view command, std::string_view window, std::string_view webview,
                       const Origin& origin) const = 0;
  // Scope entries (a JSON array of entries) that the service `service` receives for `command`:
  // its global scope plus the command scopes of the matching grants.
  virtual json scopes(std::string_view service, std::string_view command, std::string_view window,
                      const Origin& origin) const = 0;
};

// The embedded web assets.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<std::string> get(std::string_view key) const = 0;
};

struct Response {
  int status = 200;
  std::string mime;
  std::string body;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::vector<WindowConfig> windows;
  json plugins = json::object();   // plugin name -> settings
  std::vector<std::string> scripts;  // page start-up scripts, in order
  // A file whose script a test build adds to every page after those, with what takes its
  // reports and hears each page message's arrival (the desktop tests' probes); empty and
  // unset as released.
  std::string probe_script;
  void (*probe_report)(std::string_view line) = nullptr;
  void (*probe_message)() = nullptr;
  std::shared_ptr<const AccessControl> acl;
  std::shared_ptr<const AssetProvider> assets;
  // The framework's URL-scheme handler over the assets; empty until assets exist.
  std::function<Response(std::string_view path)> serve;
  std::vector<std::uint8_t> default_icon_rgba;  // 32x32 RGBA, may be empty
  std::uint32_t default_icon_width = 0, default_icon_height = 0;
};

}  // namespace wux::platform
