/*
 * Keeps two replaceable reader functions in atomics; each getter calls its reader afresh, or gives
 * nullopt while none is set.
 */
#include "platform/test_settings.h"

#include <atomic>

namespace wux::platform {
namespace {
std::atomic<NetTestSettings (*)()> g_net{nullptr};
std::atomic<ProcessTestSettings (*)()> g_process{nullptr};
}  // namespace

void set_net_test_settings(NetTestSettings (*read)()) { g_net.store(read); }
void set_process_test_settings(ProcessTestSettings (*read)()) { g_process.store(read); }

std::optional<NetTestSettings> net_test_settings() {
  // Loaded once, so a concurrent reset to null cannot slip between the check and the call.
  const auto read = g_net.load();
  if (!read) return std::nullopt;
  return read();
}

std::optional<ProcessTestSettings> process_test_settings() {
  const auto read = g_process.load();
  if (!read) return std::nullopt;
  return read();
}

}  // namespace wux::platform
