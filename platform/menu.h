#pragma once
// Menus as plain data shared by the application menu and the tray; backends render them.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace wux::platform {

struct MenuItem {
  enum class Kind { Text, Check, Icon, Predefined, Separator, Submenu };
  Kind kind = Kind::Text;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::string predefined;  // e.g. "copy", "paste", "quit", "about" for Predefined
  std::string about_copyright;  // "about": the legal notice line of the About window
  std::shared_ptr<struct Menu> submenu;
};

struct Menu {
  std::vector<MenuItem> items;
  // Called by a backend when the menu's content changed, so it can redraw.
  std::function<void()> on_change;
  // Item activations of a menu built by a page; empty for the shell's menus, whose clicks
  // go to the menu-event handler.
  std::function<void(const std::string& item_id)> on_item;

  // Sets the text of item `id` among the direct items; false when absent.
  bool set_text(const std::string& id, const std::string& text) {
    for (auto& it : items)
      if (it.id == id && it.kind == MenuItem::Kind::Text) {
        it.text = text;
        if (on_change) on_change();
        return true;
      }
    return false;
  }
};

}  // namespace wux::platform
