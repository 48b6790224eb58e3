/*
 * Builds the application menu as a tree of items, renames its quit item after a language switch,
 * and opens the Help pages. Item ids tie these together: the ids given while building are the ones
 * the rename and the Help lookup compare against, so a change to one must be made in both places.
 */
#include "src/lib/app_menu.h"

#include <string>

#include "base/log.h"
#include "context/app_context.h"
#include "platform/app.h"
#include "platform/opener.h"
#include "src/language.h"
#include "src/system_tray.h"

namespace wux {
namespace {

using platform::Menu;
using platform::MenuItem;

MenuItem text_item(std::string id, std::string text) {
  MenuItem it;
  it.id = std::move(id);
  it.text = std::move(text);
  return it;
}
// Carries a name instead of an id, so neither the rename nor the Help lookup can address it.
MenuItem predefined(std::string what) {
  MenuItem it;
  it.kind = MenuItem::Kind::Predefined;
  it.predefined = std::move(what);
  return it;
}
MenuItem separator() {
  MenuItem it;
  it.kind = MenuItem::Kind::Separator;
  return it;
}
MenuItem submenu(std::string title, std::vector<MenuItem> items) {
  MenuItem it;
  it.kind = MenuItem::Kind::Submenu;
  it.text = std::move(title);
  it.submenu = std::make_shared<Menu>();
  it.submenu->items = std::move(items);
  return it;
}

}  // namespace

std::shared_ptr<Menu> build_app_menu(platform::App&) {
  // Read once for the quit label; a later switch reaches this menu only through
  // refresh_app_menu_quit_text.
  const AppLanguage lang = language::CURRENT.get();
  MenuItem about = predefined("about");
  about.text = "About Wux";
  about.about_copyright = run::kLegalNotice;
  MenuItem quit = text_item("app-quit", std::string(lang.quit_label()));
  quit.accelerator = "Cmd+Q";
  auto menu = std::make_shared<Menu>();
  menu->items = {
      submenu("Wux", {about, separator(), quit}),
      submenu("Edit", {predefined("undo"), predefined("redo"), separator(), predefined("cut"), predefined("copy"),
                       predefined("paste"), predefined("select_all")}),
      submenu("Help", {text_item("help-website", "Davrel"), text_item("help-terms", "Terms of Service"),
                       text_item("help-privacy", "Privacy Policy")}),
  };
  return menu;
}

// With no menu on the application yet this does nothing, and a menu built afterwards takes its
// label from CURRENT itself.
void refresh_app_menu_quit_text(platform::App& app) {
  // Found inside its submenu; the top menu, which the backend watches, tells it once.
  if (auto menu = app.app_menu()) menu->set_text("app-quit", std::string(language::CURRENT.get().quit_label()));
}

std::string_view help_url(std::string_view item_id) {
  if (item_id == "help-website") return run::kWebsiteUrl;
  if (item_id == "help-terms") return run::kTermsUrl;
  if (item_id == "help-privacy") return run::kPrivacyUrl;
  return {};
}

// True means the id belongs to a Help item, not that the page opened.
bool open_help_item(std::string_view item_id) {
  const std::string_view url = help_url(item_id);
  if (url.empty()) return false;
  // Owns a copy of the address because the opener may call it from its own thread after this
  // function has returned.
  auto report = [address = std::string(url)](const std::string& error) {
    log::warn(system_tray::kTarget, "[menu] failed to open url {}: {}", address, error);
  };
  // A failure known at once comes back as the status and is passed to the same callback, so both
  // kinds are logged alike.
  if (auto st = platform::opener::open(url, std::nullopt, report); !st) report(st.error());
  return true;
}

}  // namespace wux
