#pragma once

#include <optional>
#include <string>

namespace wux::platform::locale {

// The user's preferred locale as the system reports it: the first entry of LANGUAGE
// (a colon-separated list), else the first of LC_ALL, LC_MESSAGES and LANG that is set,
// with the codeset and the modifier removed ("fr.UTF-8" gives "fr", "zh_CN.GB2312@x"
// gives "zh_CN"). None when nothing is set or the locale is C or POSIX.
std::optional<std::string> preferred();

// The same rule over given values, for the environment-free callers and the tests.
std::optional<std::string> preferred_of(const char* language, const char* lc_all, const char* lc_messages,
                                        const char* lang);

// The bare locale name: "de_DE.UTF-8@euro" gives "de_DE".
std::string strip_codeset(std::string_view name);

}  // namespace wux::platform::locale
