#include "base/log.h"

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
  std::shared_lock lock(g_sink_mutex);
  if (sink()) sink()(level, target, message);
}

}  // namespace wux::log
