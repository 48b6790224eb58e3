#pragma once
// What the desktop tests share: a simulated Wux after its setup hook, the events its
// pages received, and the log lines written meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/harness.h"

namespace wux::test {

// Collects log lines ("LEVEL target message") for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool has(std::string_view text) const;
  // Lines containing `text`.
  std::size_t count(std::string_view text) const;
  // Pumps `h`'s loop until `times` lines contain `text`, at most `limit`: for a line that a
  // task, a thread or a posted job writes after the action returned. A failure shows the
  // lines captured.
  testing::AssertionResult wait_has(Harness& h, std::string_view text, std::size_t times = 1,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// Events named `name` delivered so far, as (window, payload) pairs.
struct Delivered {
  std::string window;
  std::string payload;
  bool operator==(const Delivered&) const = default;
};
std::vector<Delivered> events_named(Harness& h, std::string_view name);
// Every event delivered so far, in order, as "window name payload".
std::vector<std::string> event_log(Harness& h);

// A harness whose setup hook ran (ordinary launch unless `args` say otherwise).
HarnessOptions desktop_options(std::vector<std::string> args = {"wux"});
void run_setup(Harness& h);

// Pumps until the companion window exists (it is created on the blocking pool).
bool wait_for_pet(Harness& h);

}  // namespace wux::test
