#pragma once
// The process's one logging facade. Records below Info are dropped at the call site;
// the logging service installs the sink that writes the three targets.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace wux::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Record sink: (level, target, message). Installed once by the logging service; tests may swap it.
using Sink = std::function<void(Level, std::string_view, std::string_view)>;
void set_sink(Sink sink);

// The most verbose level that is formatted at all.
extern std::atomic<int> g_max_level;
inline bool enabled(Level l) { return static_cast<int>(l) <= g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message);

// The text with each control character written as an escape (\n, \r, \t, \xNN), so a
// text from outside kept on one line of a log can never forge another line.
std::string escape_controls(std::string_view s);

template <class... A>
void logf(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  logf(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  logf(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  logf(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  logf(Level::Debug, target, f, std::forward<A>(args)...);
}

// The system's own targets.
inline constexpr std::string_view kLib = "wux_agent_desktop_lib";

}  // namespace wux::log
