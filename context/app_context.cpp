/*
 * Assembles the application context from constants, the built-in tables and the embedded
 * front-end. inner fills one shared Context with the window, plugin settings, scripts, access
 * control, assets and icon; test settings, when present, may replace the version and add a probe
 * script.
 */
#include "context/app_context.h"

#include <algorithm>
#include <cmath>

#include "context/acl.h"
#include "context/assets.h"
#include "context/plugin_config.h"
#include "platform/test_settings.h"

namespace wux::run {

platform::WindowConfig main_window_config() {
  platform::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = kProductName;
  w.width = 382;
  w.height = 552;
  w.center = true;
  w.visible = false;
  w.hidden_title = true;
  w.overlay_titlebar = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = w.shadow = w.focus = w.focusable = true;
  w.drag_drop = true;
  w.transparent = w.always_on_top = w.skip_taskbar = false;
  return w;
}

std::vector<std::uint8_t> default_icon() {
  // A filled disc in the product's accent colour with a soft edge, on transparency.
  std::vector<std::uint8_t> px(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // The centre of a 32-pixel grid lies between pixels 15 and 16, hence 15.5; a whole number
      // would push the disc off centre.
      const double d = std::hypot(x - 15.5, y - 15.5);
      // Opacity is full up to a distance of 13.5 and gone from 14.5 on; at 14 it is 0.5, stored as
      // 127.
      const double a = std::clamp(14.5 - d, 0.0, 1.0);
      const bool ring = d > 6.0 && d < 9.5;
      std::uint8_t* p = &px[(y * 32 + x) * 4];
      p[0] = ring ? 255 : 79;
      p[1] = ring ? 255 : 70;
      p[2] = ring ? 255 : 229;
      p[3] = static_cast<std::uint8_t>(a * 255.0);
    }
  return px;
}

std::shared_ptr<platform::Context> inner() {
  auto ctx = std::make_shared<platform::Context>();
  ctx->product_name = kProductName;
  ctx->version = kVersion;
  if (const auto t = platform::net_test_settings(); t && t->version) ctx->version = t->version;
  ctx->identifier = kIdentifier;
  ctx->package_name = kPackageName;
  ctx->windows.push_back(main_window_config());
  ctx->plugins = context::plugin_settings();
  ctx->scripts = context::startup_scripts();
  // The probe is set only when both script and report are given, so neither is set without the
  // other.
  if (const auto t = platform::process_test_settings(); t && t->page_script && t->page_report) {
    ctx->probe_script = t->page_script;
    ctx->probe_report = t->page_report;
    ctx->probe_message = t->page_message;
  }
  ctx->acl = std::make_shared<context::AccessControl>(context::build_access_tables());
  auto assets = std::make_shared<context::EmbeddedAssets>(context::generated::dist_assets());
  ctx->assets = assets;
  // The lambda holds its own shared pointer, so the assets live as long as the handler does, even
  // if ctx->assets is replaced.
  ctx->serve = [assets](std::string_view path) { return context::serve(*assets, path); };
  ctx->default_icon_rgba = default_icon();
  ctx->default_icon_width = ctx->default_icon_height = 32;
  return ctx;
}

}  // namespace wux::run
