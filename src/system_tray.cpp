/*
 * Settles what closing the main window does, and moves the desktop between the main window, the
 * companion window and the tray to match. A close intent is decided by the install flag first,
 * then by the stored answer, and only then by asking the page; the two commands that take
 * `remember` write the answer that later intents read. Quitting passes through request_quit, which
 * has to raise the exit flag before the exit is requested, because exit_permitted reads it. What
 * must survive between calls is kept in desktop_state(app), and tray clicks end in the same show
 * and quit functions.
 */
#include "src/system_tray.h"

#include <array>

#include "base/json.h"
#include "base/log.h"
#include "platform/core.h"
#include "platform/notify.h"
#include "src/data_store.h"
#include "src/desktop_state.h"
#include "src/language.h"
#include "src/pet_window.h"

namespace wux::system_tray {
namespace {

// `a` is the notice's title and `b` its body, as send_install_notice reads them.
struct Pair {
  std::string_view a, b;
};

// By AppLanguage: the tray's quit item (its open item is the language's own).
constexpr std::array<std::string_view, AppLanguage::kCount> kTrayQuit = {
    "Quit", "退出", "結束", "退出", "終了", "종료", "Quitter", "Beenden", "Salir"};

// By AppLanguage: the notice shown when the main window goes to the tray during an update.
constexpr std::array<Pair, AppLanguage::kCount> kInstallNotice = {{
    {"Wux Update in Progress", "Wux is installing an update in the background and will restart when finished."},
    {"Wux 正在更新", "Wux 正在后台安装更新，完成后将自动重启。"},
    {"Wux 正在更新", "Wux 正在背景安裝更新，完成後將自動重新啟動。"},
    {"Wux 更新緊", "Wux 喺背景安裝緊更新，裝好之後會自動重啟。"},
    {"Wux を更新中", "Wux はバックグラウンドで更新をインストールしています。完了後に自動的に再起動します。"},
    {"Wux 업데이트 진행 중", "Wux가 백그라운드에서 업데이트를 설치하고 있습니다. 완료되면 자동으로 다시 시작됩니다."},
    {"Mise à jour de Wux en cours", "Wux installe une mise à jour en arrière-plan et redémarrera une fois terminée."},
    {"Wux-Update läuft", "Wux installiert ein Update im Hintergrund und startet nach Abschluss neu."},
    {"Actualización de Wux en curso", "Wux está instalando una actualización en segundo plano y se reiniciará al terminar."},
}};

// Failures are only logged: the window is already on its way to the tray, and the notice does not
// decide that.
void send_install_notice(platform::App& app) {
  auto notifier = platform::notify::notifier(app);
  // The sender takes the identity once per process: a later attempt fails, and the notice
  // goes out all the same.
  if (auto s = notifier->set_application(app.identifier()); !s)
    log::warn(kTarget, "[update] failed to set macOS notification application: {}", s.error());
  const AppLanguage lang = language::CURRENT.get();
  const auto& text = kInstallNotice[lang.index()];
  platform::notify::Notification n;
  n.title = std::string(text.a);
  n.body = std::string(text.b);
  n.click_label = std::string(lang.open_label());
  auto r = notifier->show(n, nullptr);
  if (!r)
    log::warn(kTarget, "[update] failed to show background install notification: {}", r.error());
  else
    log::info(kTarget, "[update] background install notification shown");
}

// The flag goes up before exit is called, so that exit_permitted lets a request without the
// restart code through.
void request_quit(platform::App& app) {
  desktop_state(app).exit_allowed.exchange(true);
  app.exit(0);
}

void hide_unasked(platform::App& app) {
  log::info(kTarget, "[close] the main window's page cannot be asked; hiding the window to the tray");
  (void)hide_main_window(app);
}

}  // namespace

// No answer is not an error for handle_close_intent: it then goes on to the page instead of acting
// by itself.
std::optional<CloseButtonAction> parse_close_notice(std::string_view text) {
  // A second `close_action` makes the record unreadable.
  auto j = parse_json_strict(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("close_action");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s == "hide-to-tray") return CloseButtonAction::HideToTray;
  if (s == "quit") return CloseButtonAction::Quit;
  return std::nullopt;
}

// The two strings must stay the ones parse_close_notice compares with, or a remembered answer
// reads back as none.
std::string close_notice_json(CloseButtonAction action) {
  ordered_json o = ordered_json::object();
  o["close_action"] = action == CloseButtonAction::Quit ? "quit" : "hide-to-tray";
  return dump_compact(o);
}

Status remember_close_button_action(platform::App& app, CloseButtonAction action) {
  return data_store::device_set(app, "close_notice", close_notice_json(action));
}

// The order of the checks matters: during an install even a remembered "quit" only hides the
// window, so the close button does not end the process midway.
void handle_close_intent(platform::App& app) {
  auto& st = desktop_state(app);
  if (st.update_installing.load()) {
    log::info(kTarget, "[update] close intent during install, hiding main window to tray");
    (void)hide_main_window(app);
    // exchange hands back the old value: the first close finds false and sends the notice, a
    // repeated one finds true and stops after hiding.
    if (st.install_notice_sent.exchange(true)) return;
    send_install_notice(app);
    return;
  }
  std::optional<CloseButtonAction> action;
  // A failed read, an absent value and an unreadable record all leave `action` empty, which leads
  // to the question.
  if (auto v = data_store::device_get_result(app, "close_notice"); v && *v) action = parse_close_notice(**v);
  if (action == CloseButtonAction::HideToTray) {
    (void)hide_main_window(app);
    return;
  }
  if (action == CloseButtonAction::Quit) {
    request_quit(app);
    return;
  }
  // A page that cannot be asked (it stopped, or left a question untaken) would leave a window
  // that nothing closes: it goes to the tray, where Wux can be opened again or quit.
  if (auto w = app.window("main"); w && !w->page_answers()) {
    hide_unasked(app);
    return;
  }
  // The window comes up before the question, so that the page's dialog is not raised in a hidden
  // or minimised window.
  show_main_window(app);
  // The question asked last still stands until its page takes it.
  if (st.close_question_open) return;
  // Set before asking, so that an answer arriving before ask_page returns clears the flag last;
  // set afterwards, it would stay up and block later questions.
  st.close_question_open = true;
  // The callback holds `app` by reference, so the application has to outlive an open question.
  auto s = app.ask_page("main", "app:close-requested", nullptr, kCloseQuestionBound, [&app](bool taken) {
    desktop_state(app).close_question_open = false;
    // Not taken in time: the page takes it no more, so no dialog meets the user later.
    if (!taken) hide_unasked(app);
  });
  // The question never went out, so the flag is taken back and the next close can ask again.
  if (!s) {
    st.close_question_open = false;
    log::error(kTarget, "failed to emit close requested event: {}", s.error());
  }
}

void quit_app(platform::App& app) {
  if (desktop_state(app).update_installing.load())
    log::warn(kTarget, "[update] quitting while update install is in progress");
  request_quit(app);
}

// An absent code never equals the restart code, so such a request passes only once exit_allowed is
// set.
bool exit_permitted(platform::App& app, std::optional<int> code) {
  return desktop_state(app).exit_allowed.load() || code == platform::kRestartCode;
}

void activate_app(platform::App& app) { app.activate(); }

void show_main_window(platform::App& app) {
  auto& st = desktop_state(app);
  st.pet_show_requested.exchange(false);
  if (auto pet = app.window(pet_window::kLabel)) {
    pet_window::flush_position(app);
    // The page events and the link state follow only a hide that succeeded; after a failure the
    // companion still counts as shown.
    if (auto s = pet->hide(); s) {
      if (auto e = app.emit("pet:visibility", false); !e)
        log::warn(pet_window::kTarget, "[pet] failed to pause companion: {}", e.error());
      pet_window::publish_link_inner(app, st.pet_ready.load(), false, false);
    } else {
      log::warn(pet_window::kTarget, "[pet] failed to hide companion, keeping last confirmed link state: {}",
                s.error());
    }
    // Released even when the hide failed, since the main window is shown next in either case.
    if (auto e = app.emit_to("main", "pet:takeover", false); !e)
      log::warn(pet_window::kTarget, "[pet] failed to release takeover: {}", e.error());
  }
  if (auto w = app.window("main")) {
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
  }
  activate_app(app);
}

void restore_main_window(platform::App& app) {
  show_main_window(app);
  if (auto s = app.emit_to("main", "app:main-window-restored", nullptr); !s)
    log::error(kTarget, "failed to emit main window restored event: {}", s.error());
}

// The companion opens only after the main window is really hidden; a failed hide returns early and
// leaves the reported visibility as it was.
Status hide_main_window(platform::App& app) {
  auto w = app.window("main");
  if (!w) return Err("main window not found");
  if (auto s = w->hide(); !s) return s;
  sync_main_window_visibility(app);
  pet_window::open_if_enabled(app);
  return Ok();
}

// A failed query counts as visible, so only a definite answer reports the window as hidden.
void sync_main_window_visibility(platform::App& app) {
  auto w = app.window("main");
  if (!w) return;
  bool visible = true;
  if (auto v = w->is_visible(); v && !*v) visible = false;
  // A hidden window is never asked whether it is minimised.
  if (visible)
    if (auto m = w->is_minimized(); m && *m) visible = false;
  // 1 is visible and 2 is hidden. Two hides in a row: the first swaps 1 for 2 and emits false, the
  // second gets 2 back and emits nothing.
  const std::uint8_t now = visible ? 1 : 2;
  if (desktop_state(app).main_window_visibility.exchange(now) == now) return;
  if (auto s = app.emit_to("main", "app:main-window-visibility", visible); !s)
    log::warn(kTarget, "failed to emit main window visibility event: {}", s.error());
}

std::shared_ptr<platform::Menu> build_tray_menu(platform::App&) {
  const AppLanguage lang = language::CURRENT.get();
  auto menu = std::make_shared<platform::Menu>();
  platform::MenuItem open;
  // The ids are what on_tray_menu_event compares; the texts may change with the language, the ids
  // may not.
  open.id = "show-main-window";
  open.text = std::string(lang.open_label());
  platform::MenuItem sep;
  sep.kind = platform::MenuItem::Kind::Separator;
  platform::MenuItem quit;
  quit.id = "quit";
  quit.text = std::string(kTrayQuit[lang.index()]);
  menu->items = {open, sep, quit};
  return menu;
}

Status init_system_tray(platform::App& app) {
  platform::TrayConfig cfg;
  cfg.id = std::string(kTrayId);
  cfg.tooltip = "Wux";
  cfg.menu = build_tray_menu(app);
  cfg.menu_on_left_click = true;
  // The menu handler keeps this pointer for as long as the tray holds it, so the application must
  // outlive the tray.
  platform::App* a = &app;
  cfg.on_menu = [a](const std::string& id) { on_tray_menu_event(*a, id); };
  // The application's default window icon, when the context has one.
  if (auto* core = dynamic_cast<platform::CoreApp*>(&app); core && !core->context().default_icon_rgba.empty()) {
    const auto& ctx = core->context();
    cfg.icon_rgba = ctx.default_icon_rgba;
    cfg.icon_width = ctx.default_icon_width;
    cfg.icon_height = ctx.default_icon_height;
  }
  WUX_TRY(app.create_tray(std::move(cfg)));
  return Ok();
}

void on_tray_menu_event(platform::App& app, const std::string& item_id) {
  if (item_id == "quit")
    quit_app(app);
  else if (item_id == "show-main-window")
    restore_main_window(app);
}

// Builds the menu anew in the current language; without a tray there is nothing to update.
void refresh_tray_menu(platform::App& app) {
  auto tray = app.tray_by_id(kTrayId);
  if (!tray) return;
  auto menu = build_tray_menu(app);
  if (auto s = tray->set_menu(menu); !s) log::warn(kTarget, "[language] failed to update tray menu: {}", s.error());
}

// The answer is stored first: if that fails, the error returns and the window stays open.
Status hide_main_window_to_tray(platform::App& app, bool remember) {
  if (remember)
    if (auto s = remember_close_button_action(app, CloseButtonAction::HideToTray); !s) return s;
  return hide_main_window(app);
}

// Storing comes before quitting here too, so a failed write cancels the quit and reaches the
// caller.
Status quit_from_close_dialog(platform::App& app, bool remember) {
  if (remember)
    if (auto s = remember_close_button_action(app, CloseButtonAction::Quit); !s) return s;
  request_quit(app);
  return Ok();
}

// While this is true, handle_close_intent hides instead of asking, but quit_app still quits after
// a warning.
void set_update_installing(platform::App& app, bool installing) {
  desktop_state(app).update_installing.exchange(installing);
  log::info(kTarget, "[update] installing flag set to {}", installing);
}

}  // namespace wux::system_tray
