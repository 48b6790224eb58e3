#include "platform/gtk/gtk_internal.h"

namespace wux::platform::gtk {
namespace {

struct ItemData {
  std::string id;
  std::string predefined;
  std::function<void(const std::string&)> on_item;
  std::function<void(const std::string&)> on_predefined;
};

// GTK's mnemonic form: a literal underscore is doubled.
std::string label_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '_') out += "__";
    else out.push_back(c);
  }
  return out;
}

const char* predefined_label(const std::string& what) {
  if (what == "copy") return "Copy";
  if (what == "cut") return "Cut";
  if (what == "paste") return "Paste";
  if (what == "select_all") return "Select All";
  if (what == "undo") return "Undo";
  if (what == "redo") return "Redo";
  if (what == "quit") return "Quit";
  if (what == "minimize") return "Minimize";
  if (what == "close_window") return "Close Window";
  if (what == "about") return "About";
  return nullptr;
}

void on_activate(GtkMenuItem* mi, gpointer p) {
  auto* d = static_cast<ItemData*>(p);
  if (!d->predefined.empty()) {
    if (d->on_predefined) d->on_predefined(d->predefined);
    return;
  }
  if (d->on_item) d->on_item(d->id);
}

void fill(GtkWidget* gm, const Menu& menu, const std::function<void(const std::string&)>& on_item,
          const std::function<void(const std::string&)>& on_predefined, int depth) {
  for (const auto& it : menu.items) {
    GtkWidget* mi = nullptr;
    switch (it.kind) {
      case MenuItem::Kind::Separator:
        mi = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Check:
        mi = gtk_check_menu_item_new_with_mnemonic(label_text(it.text).c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), it.checked);
        break;
      case MenuItem::Kind::Predefined: {
        if (it.predefined == "separator") {
          mi = gtk_separator_menu_item_new();
          break;
        }
        const char* l = predefined_label(it.predefined);
        if (!l && it.text.empty()) continue;  // a predefined item Linux has no counterpart for
        mi = gtk_menu_item_new_with_mnemonic(it.text.empty() ? l : label_text(it.text).c_str());
        break;
      }
      case MenuItem::Kind::Submenu: {
        mi = gtk_menu_item_new_with_mnemonic(label_text(it.text).c_str());
        // Menus nest only as deep as a person can follow; a cycle in the model stops here.
        if (it.submenu && depth < 16) {
          GtkWidget* sub = gtk_menu_new();
          fill(sub, *it.submenu, on_item, on_predefined, depth + 1);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), sub);
        }
        break;
      }
      case MenuItem::Kind::Text:
      case MenuItem::Kind::Icon:
      default:
        mi = gtk_menu_item_new_with_mnemonic(label_text(it.text).c_str());
        break;
    }
    gtk_widget_set_sensitive(mi, it.enabled);
    if (it.kind != MenuItem::Kind::Separator && it.kind != MenuItem::Kind::Submenu) {
      auto* d = new ItemData{it.id, it.kind == MenuItem::Kind::Predefined ? it.predefined : std::string(), on_item,
                             on_predefined};
      g_signal_connect_data(mi, "activate", G_CALLBACK(on_activate), d,
                            [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gm), mi);
  }
}

}  // namespace

GtkWidget* build_gtk_menu(const Menu& menu, const std::function<void(const std::string&)>& on_item,
                          const std::function<void(const std::string&)>& on_predefined) {
  GtkWidget* gm = gtk_menu_new();
  fill(gm, menu, on_item, on_predefined, 0);
  gtk_widget_show_all(gm);
  return gm;
}

}  // namespace wux::platform::gtk
