#include "context/app_context.h"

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

std::shared_ptr<platform::Context> inner() {
  auto ctx = std::make_shared<platform::Context>();
  ctx->product_name = kProductName;
  ctx->version = kVersion;
  ctx->identifier = kIdentifier;
  ctx->package_name = kPackageName;
  ctx->windows.push_back(main_window_config());
  return ctx;
}

}  // namespace wux::run
