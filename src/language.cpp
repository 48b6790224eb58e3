/*
 * Keeps the process's UI language in CURRENT and the user's choice as a small JSON record in the
 * device store. A switch turns text into a language, replaces CURRENT, saves the record if asked,
 * and last calls the menu refreshers; the quit item's refresher reads CURRENT, so it has to run
 * after the replacement. Reading the choice back goes through the store, the JSON parser and an
 * exact code match.
 */
#include "src/language.h"

#include "base/json.h"
#include "base/log.h"
#include "platform/app.h"
#include "src/data_store.h"

namespace wux {
namespace {
// from_code casts a position in this table to the enum, and the label tables are indexed by the
// same value. A list that is too short still compiles and leaves empty texts at its end, so a new
// language needs an entry in all three.
constexpr std::array<std::string_view, AppLanguage::kCount> kCodes = {"en", "zh-CN", "zh-TW", "yue", "ja",
                                                                      "ko", "fr",    "de",    "es"};
constexpr std::array<std::string_view, AppLanguage::kCount> kQuit = {
    "Quit Wux", "退出 Wux", "結束 Wux", "退出 Wux", "Wux を終了", "Wux 종료", "Quitter Wux", "Wux beenden", "Salir de Wux"};
constexpr std::array<std::string_view, AppLanguage::kCount> kOpen = {
    "Open Wux", "打开 Wux", "開啟 Wux", "打開 Wux", "Wux を開く", "Wux 열기", "Ouvrir Wux", "Wux öffnen", "Abrir Wux"};
}  // namespace

std::optional<AppLanguage> AppLanguage::from_code(std::string_view code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i] == code) return AppLanguage(static_cast<Value>(i));
  return std::nullopt;
}

std::string_view AppLanguage::code() const { return kCodes[v_]; }
std::string_view AppLanguage::quit_label() const { return kQuit[v_]; }
std::string_view AppLanguage::open_label() const { return kOpen[v_]; }

namespace language {

Current CURRENT;

// Lowercases ASCII letters, settles Chinese by prefix and marks, and matches the rest by the part
// before the first '-' or '_'. So "zh-Hant-HK" gives ZhTW through "hant", "zh_CN.UTF-8" gives
// ZhCN, "fr_CA.UTF-8" is cut to "fr", and "pt-BR" becomes "pt", which has no entry and falls to
// English.
AppLanguage resolve(std::string_view locale) {
  std::string s(locale);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s.starts_with("yue")) return AppLanguage::Yue;
  if (s.starts_with("zh")) {
    for (const char* mark : {"hant", "tw", "hk", "mo"})
      if (s.find(mark) != std::string::npos) return AppLanguage::ZhTW;
    return AppLanguage::ZhCN;
  }
  const auto cut = s.find_first_of("-_");
  if (auto l = AppLanguage::from_code(std::string_view(s).substr(0, cut))) return *l;
  return AppLanguage::En;
}

std::optional<LanguageState> parse_state(std::string_view text) {
  auto v = parse_json_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto lang = v->find("language");
  if (lang == v->end() || !lang->is_string()) return std::nullopt;
  LanguageState st{lang->get<std::string>(), false};
  // A missing `explicit` counts as false, but one of another type voids the whole record:
  // {"language":"fr","explicit":1} gives none.
  if (auto ex = v->find("explicit"); ex != v->end()) {
    if (!ex->is_boolean()) return std::nullopt;
    st.explicit_choice = ex->get<bool>();
  }
  return st;
}

std::optional<LanguageState> read_persisted_state(platform::App& app) {
  auto text = data_store::device_get_result(app, "language");
  if (!text || !*text) return std::nullopt;
  return parse_state(**text);
}

std::string state_json(AppLanguage lang) {
  ordered_json o = ordered_json::object();
  o["language"] = std::string(lang.code());
  o["explicit"] = true;
  return dump_compact(o);
}

void set_app_language(platform::App& app, std::string_view language, bool persist) {
  // An exact code is taken as it is; other text goes through resolve, so an unknown name ends in
  // English rather than an error.
  const AppLanguage target = AppLanguage::from_code(language).value_or(resolve(language));
  const AppLanguage previous = CURRENT.replace(target);
  // Saved even when the language does not change, so picking the current one still records it as
  // explicit. A failed write is only logged, and the switch stands for this run.
  if (persist) {
    if (auto r = data_store::device_set(app, "language", state_json(target)); !r) {
      log::warn(kTarget, "[language] failed to persist language: {}", r.error());
    } else {
      log::info(kTarget, "[language] persisted language: {}", target.code());
    }
  }
  if (!(previous == target)) {
    log::info(kTarget, "[language] switched to {}", target.code());
    const auto refresh = app.shared_state<MenuRefresh>();
    // Each hook is tested on its own, since calling an empty std::function throws.
    if (refresh->tray_menu) refresh->tray_menu(app);
    if (refresh->quit_text) refresh->quit_text(app);
  }
}

std::optional<std::string> get_app_language(platform::App& app) {
  auto st = read_persisted_state(app);
  if (!st || !st->explicit_choice) return std::nullopt;
  // Exact match only: a stored "fr-CA" gives none here, though resolve would make it French.
  auto lang = AppLanguage::from_code(st->language);
  if (!lang) return std::nullopt;
  return std::string(lang->code());
}

// Removes only the stored record; CURRENT and the menus keep their language until the next
// set_app_language.
Status clear_app_language(platform::App& app) {
  if (auto r = data_store::device_delete(app, "language"); !r) {
    log::warn(kTarget, "[language] failed to clear persisted language: {}", r.error());
    return r;
  }
  log::info(kTarget, "[language] persisted language cleared (follow system)");
  return Ok();
}

}  // namespace language
}  // namespace wux
