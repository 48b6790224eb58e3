#pragma once
// The process's UI language, one of nine, and the user's stored choice of it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {
class App;
}

namespace wux {

class AppLanguage {
 public:
  // Every per-language text table of the system is indexed in this order.
  enum Value : std::uint8_t { En, ZhCN, ZhTW, Yue, Ja, Ko, Fr, De, Es };
  static constexpr std::size_t kCount = 9;

  constexpr AppLanguage(Value v = En) : v_(v) {}
  constexpr Value value() const { return v_; }
  constexpr std::size_t index() const { return v_; }
  friend constexpr bool operator==(AppLanguage a, AppLanguage b) { return a.v_ == b.v_; }

  // The language whose code equals the text exactly, case included.
  static std::optional<AppLanguage> from_code(std::string_view code);
  std::string_view code() const;
  // The application menu's quit item.
  std::string_view quit_label() const;
  // What opens Wux: the tray's item, the click on a notification.
  std::string_view open_label() const;

 private:
  Value v_;
};

namespace language {

inline constexpr std::string_view kTarget = "wux_agent_desktop_lib::language";

// The stored choice under the device key `language`.
struct LanguageState {
  std::string language;
  bool explicit_choice = false;  // `explicit`
};

// The current language of the process; English until the setup hook sets it.
class Current {
 public:
  AppLanguage get() const {
    std::shared_lock lock(m_);
    return v_;
  }
  // Stores the language; gives the one it replaced.
  AppLanguage replace(AppLanguage v) {
    std::unique_lock lock(m_);
    const AppLanguage old = v_;
    v_ = v;
    return old;
  }

 private:
  mutable std::shared_mutex m_;
  AppLanguage v_ = AppLanguage::En;
};
extern Current CURRENT;

// A system locale name or a code to a language; never none.
AppLanguage resolve(std::string_view locale);
// The stored record, or none when absent, unreadable or malformed.
std::optional<LanguageState> parse_state(std::string_view text);
std::optional<LanguageState> read_persisted_state(platform::App& app);
std::string state_json(AppLanguage lang);

// Commands of the page (main thread).
// A switch to another language than the current one refreshes the menus' texts.
void set_app_language(platform::App& app, std::string_view language, bool persist);
// What a switch refreshes: the tray menu and the application menu's quit item. The shell
// puts it on the application at start (its shared state); without it nothing is refreshed.
struct MenuRefresh {
  std::function<void(platform::App&)> tray_menu;
  std::function<void(platform::App&)> quit_text;
};
std::optional<std::string> get_app_language(platform::App& app);
Status clear_app_language(platform::App& app);

}  // namespace language
}  // namespace wux
