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

  // The item `id`, also inside submenus (as deep as the backends render); null when absent.
  MenuItem* find(const std::string& id, int depth = 0) {
    for (auto& it : items) {
      if (!it.id.empty() && it.id == id) return &it;
      if (it.kind == MenuItem::Kind::Submenu && it.submenu && depth < kMaxDepth)
        if (MenuItem* sub = it.submenu->find(id, depth + 1)) return sub;
    }
    return nullptr;
  }
  const MenuItem* find(const std::string& id) const { return const_cast<Menu*>(this)->find(id); }

  // Sets the text of the text item `id` (also inside submenus) and tells the backend to
  // redraw; false when absent.
  bool set_text(const std::string& id, const std::string& text) {
    MenuItem* it = find(id);
    if (!it || it->kind != MenuItem::Kind::Text) return false;
    it->text = text;
    changed();
    return true;
  }
  // Tells the backend of this menu (the top one holds it) that an item changed.
  void changed() {
    if (on_change) on_change();
  }

  // Sets the change callback of this menu and of every submenu, so a change anywhere in
  // the tree reaches the backend that renders it.
  void watch(const std::function<void()>& f, int depth = 0) {
    on_change = f;
    for (auto& it : items)
      if (it.kind == MenuItem::Kind::Submenu && it.submenu && depth < kMaxDepth) it.submenu->watch(f, depth + 1);
  }

  // Menus nest only as deep as a person can follow; a cycle in the model stops there.
  static constexpr int kMaxDepth = 16;
};

}  // namespace wux::platform
