/*
 * Turns environment values into one locale name, or none; the environment is read only in
 * preferred, so the choice itself depends on its arguments alone.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <string_view>

namespace wux::platform::locale {

std::string strip_codeset(std::string_view name) { return std::string(name.substr(0, name.find_first_of(".@"))); }

namespace {
std::optional<std::string> usable(std::string_view name) {
  // Stripped before the comparison, so "C.UTF-8" becomes "C" and gives none.
  std::string s = strip_codeset(name);
  if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
  return s;
}
}  // namespace

std::optional<std::string> preferred_of(const char* language, const char* lc_all, const char* lc_messages,
                                        const char* lang) {
  if (language && *language) {
    std::string_view list = language;
    const std::string_view first = list.substr(0, list.find(':'));
    if (auto l = usable(first)) return l;
  }
  // The first non-empty value decides even when unusable: LC_ALL=C gives none whatever LANG holds.
  // An unusable LANGUAGE entry, by contrast, falls through to here.
  for (const char* v : {lc_all, lc_messages, lang})
    if (v && *v) return usable(v);
  return std::nullopt;
}

std::optional<std::string> preferred() {
  return preferred_of(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                      std::getenv("LANG"));
}

}  // namespace wux::platform::locale
