/*
 * Turns a Menu model into GTK widgets. build_gtk_menu makes the outer menu and fill walks the
 * items, calling itself for submenus. Each clickable item gets its own heap record of id and
 * callbacks, which on_activate reads to pick between the item callback and the predefined one.
 * Shortcuts are either bound through the caller's accelerator group or only drawn beside the
 * label.
 */
#include "platform/gtk/gtk_internal.h"

#include <cctype>
#include <vector>

namespace wux::platform::gtk {
namespace {

// One per clickable item, owned by its "activate" handler. The callbacks are copied in because
// fill only borrows them by reference, while a click can come long after it has returned.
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

// Null means an unknown name; fill then needs the item's own text or leaves the item out. These
// labels skip label_text, so a new one must not contain a bare underscore.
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

// The editing shortcuts the web view answers by itself; the menu only shows them.
bool standard_shortcut(const std::string& what, guint* key, GdkModifierType* mods) {
  struct Entry {
    const char* what;
    guint key;
    int mods;
  };
  static constexpr Entry kEntries[] = {
      {"undo", GDK_KEY_z, GDK_CONTROL_MASK}, {"redo", GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"cut", GDK_KEY_x, GDK_CONTROL_MASK},  {"copy", GDK_KEY_c, GDK_CONTROL_MASK},
      {"paste", GDK_KEY_v, GDK_CONTROL_MASK}, {"select_all", GDK_KEY_a, GDK_CONTROL_MASK},
  };
  for (const auto& e : kEntries)
    if (what == e.what) {
      *key = e.key;
      *mods = static_cast<GdkModifierType>(e.mods);
      return true;
    }
  return false;
}

// A shortcut text such as "Cmd+Q" or "CmdOrCtrl+Shift+Z"; the primary modifier is Control
// on Linux. False when the text does not parse: the item then has no shortcut.
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods) {
  // Split at each '+': "CmdOrCtrl+Shift+Z" gives three parts, the last being the key and the
  // others modifiers. "Ctrl++" splits into "Ctrl" and two empty parts and is refused at the first
  // empty one, so the plus key has to be written by name, "Ctrl+plus".
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  int m = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string p = parts[i];
    for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (p == "cmd" || p == "command" || p == "cmdorctrl" || p == "commandorcontrol" || p == "ctrl" || p == "control")
      m |= GDK_CONTROL_MASK;
    else if (p == "shift")
      m |= GDK_SHIFT_MASK;
    else if (p == "alt" || p == "option")
      m |= GDK_MOD1_MASK;
    else if (p == "super" || p == "meta")
      m |= GDK_SUPER_MASK;
    else
      return false;
  }
  // A single ASCII character is lowered, so "Q" and "q" give the same key and Shift counts only
  // when written out. Longer names go to GDK in their own case, as in "Return" or "F5". The
  // outputs are written only on success.
  const std::string& k = parts.back();
  guint kv = 0;
  if (k.size() == 1 && static_cast<unsigned char>(k[0]) < 0x80)
    kv = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(k[0]))));
  else if (!k.empty())
    kv = gdk_keyval_from_name(k.c_str());
  if (kv == 0 || kv == GDK_KEY_VoidSymbol) return false;
  *key = kv;
  *mods = static_cast<GdkModifierType>(m);
  return true;
}

// A non-empty predefined name wins, and the item callback is then not called.
void on_activate(GtkMenuItem* mi, gpointer p) {
  auto* d = static_cast<ItemData*>(p);
  if (!d->predefined.empty()) {
    if (d->on_predefined) d->on_predefined(d->predefined);
    return;
  }
  if (d->on_item) d->on_item(d->id);
}

void fill(GtkWidget* gm, const Menu& menu, const std::function<void(const std::string&)>& on_item,
          const std::function<void(const std::string&)>& on_predefined, GtkAccelGroup* accel, int depth) {
  for (const auto& it : menu.items) {
    GtkWidget* mi = nullptr;
    switch (it.kind) {
      case MenuItem::Kind::Separator:
        mi = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Check:
        mi = gtk_check_menu_item_new_with_mnemonic(label_text(it.text).c_str());
        // Set before the handler is connected below: changing the state emits "activate", which
        // would otherwise report a click nobody made.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), it.checked);
        break;
      case MenuItem::Kind::Predefined: {
        if (it.predefined == "separator") {
          mi = gtk_separator_menu_item_new();
          break;
        }
        const char* l = predefined_label(it.predefined);
        // Continues the item loop, not the switch, so nothing is appended.
        if (!l && it.text.empty()) continue;  // a predefined item Linux has no counterpart for
        mi = gtk_menu_item_new_with_mnemonic(it.text.empty() ? l : label_text(it.text).c_str());
        break;
      }
      case MenuItem::Kind::Submenu: {
        mi = gtk_menu_item_new_with_mnemonic(label_text(it.text).c_str());
        // Menus nest only as deep as a person can follow; a cycle in the model stops here.
        if (it.submenu && depth < 16) {
          GtkWidget* sub = gtk_menu_new();
          // The outer menu is depth 0, so sixteen levels can hang below it; a submenu item on the
          // last one is still shown, but opens nothing.
          fill(sub, *it.submenu, on_item, on_predefined, accel, depth + 1);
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
      // The predefined name is kept only for that kind, so other items reach on_item.
      auto* d = new ItemData{it.id, it.kind == MenuItem::Kind::Predefined ? it.predefined : std::string(), on_item,
                             on_predefined};
      // GLib runs the deleter when the handler goes away, at the latest with the item, so nothing
      // else may free the record.
      g_signal_connect_data(mi, "activate", G_CALLBACK(on_activate), d,
                            [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
      guint key = 0;
      GdkModifierType mods{};
      // A caller without an accelerator group gets no bound shortcuts; predefined editing items
      // still show their standard one.
      if (accel && !it.accelerator.empty() && parse_accelerator(it.accelerator, &key, &mods)) {
        gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      } else if (it.kind == MenuItem::Kind::Predefined && standard_shortcut(it.predefined, &key, &mods)) {
        // Shown, not bound: a binding here would take the keys from the page's own editing.
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(mi)); child && GTK_IS_ACCEL_LABEL(child))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gm), mi);
  }
}

}  // namespace

GtkWidget* build_gtk_menu(const Menu& menu, const std::function<void(const std::string&)>& on_item,
                          const std::function<void(const std::string&)>& on_predefined, GtkAccelGroup* accel) {
  GtkWidget* gm = gtk_menu_new();
  if (accel) gtk_menu_set_accel_group(GTK_MENU(gm), accel);
  fill(gm, menu, on_item, on_predefined, accel, 0);
  // Shows the items, not the menu itself. The menu is returned unattached, for the caller to hand
  // to a widget or destroy.
  gtk_widget_show_all(gm);
  return gm;
}

}  // namespace wux::platform::gtk
