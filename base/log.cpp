/*
 * Filters records by an atomic level and hands the rest to one replaceable sink, kept under a
 * reader-writer lock so that threads can log together while a swap waits for them.
 */
#include "base/log.h"

#include <iterator>
#include <mutex>
#include <shared_mutex>

namespace wux::log {

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

namespace {
std::shared_mutex g_sink_mutex;
Sink& sink() {
  static Sink s;
  return s;
}
}  // namespace

void set_sink(Sink s) {
  std::unique_lock lock(g_sink_mutex);
  sink() = std::move(s);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // The lock stays held while the sink runs, so a sink must not call set_sink itself.
  std::shared_lock lock(g_sink_mutex);
  if (sink()) sink()(level, target, message);
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace wux::log
