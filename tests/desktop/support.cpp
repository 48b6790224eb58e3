/*
 * Captures log lines and waits for them, filters the events a harness recorded, and readies a
 * harness by running the setup hook. A capture installs itself as the log sink, so writers on
 * other threads fill the vector that its readers copy or count under the same mutex. Waiting
 * alternates short pumps of the loop with fresh counts until a deadline passes.
 */
#include "desktop/support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/lib/setup.h"

namespace wux::test {

LogCapture::LogCapture() {
  log::set_sink([this](log::Level l, std::string_view target, std::string_view msg) {
    const char* level = l == log::Level::Error ? "ERROR" : l == log::Level::Warn ? "WARN" : "INFO";
    std::lock_guard lock(m_);
    lines_.push_back(fmt::format("{} {} {}", level, target, msg));
  });
}
// The sink lambda holds a bare `this`, so it has to be unset before the mutex and the vector are
// destroyed.
LogCapture::~LogCapture() { log::set_sink(nullptr); }
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(m_);
  return lines_;
}
bool LogCapture::has(std::string_view text) const { return count(text) > 0; }
std::size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  for (auto& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}
testing::AssertionResult LogCapture::wait_has(Harness& h, std::string_view text, std::size_t times,
                                              std::chrono::milliseconds limit) const {
  // A line written off the loop does not wake it: poll, bounded.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is tested after a failed pump, so even a zero limit gets one round.
  while (!h.app().pump_until([&] { return count(text) >= times; }, std::chrono::milliseconds(5)))
    if (std::chrono::steady_clock::now() >= deadline) {
      auto failure = testing::AssertionFailure() << count(text) << " of " << times << " lines with \"" << text
                                                 << "\" after " << limit.count() << " ms; the lines captured:";
      // `lines()` takes the mutex itself, as `count()` does, so neither may be called with it
      // held.
      for (auto& l : lines()) failure << "\n  " << l;
      return failure;
    }
  return testing::AssertionSuccess();
}

void LogCapture::clear() {
  std::lock_guard lock(m_);
  lines_.clear();
}

std::vector<Delivered> events_named(Harness& h, std::string_view name) {
  std::vector<Delivered> out;
  for (auto& m : h.events())
    if (m.kind == platform::sim::PageMessage::Kind::Event && m.event == name) out.push_back({m.window, m.payload_json});
  return out;
}

std::vector<std::string> event_log(Harness& h) {
  std::vector<std::string> out;
  for (auto& m : h.events())
    if (m.kind == platform::sim::PageMessage::Kind::Event) out.push_back(m.window + " " + m.event + " " + m.payload_json);
  return out;
}

HarnessOptions desktop_options(std::vector<std::string> args) {
  HarnessOptions o;
  o.virtual_clock = true;
  o.args = std::move(args);
  return o;
}

void run_setup(Harness& h) {
  auto st = setup_hook(h.app());
  // A fatal assertion leaves just this function: the calling test goes on after a failed setup.
  ASSERT_TRUE(st) << st.error();
  h.app().clear_delivered();
}

// 2000 rounds of up to 5 ms give the window about 10 s to appear.
bool wait_for_pet(Harness& h) {
  // The creation task does not wake the loop: poll, bounded.
  for (int i = 0; i < 2000; ++i)
    if (h.app().pump_until([&] { return h.app().window("pet") != nullptr; }, std::chrono::milliseconds(5))) return true;
  return false;
}

}  // namespace wux::test
