#pragma once
// The page of a headless Wux, whose answers come between the events it is sent: the events
// read on the way to an answer are kept, in the order they came.
#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace wux::test {

class EventPage {
 public:
  explicit EventPage(HeadlessWux& w) : w_(w) {}

  // A page command from `window`; its whole answer line, null when none came.
  json call(const std::string& cmd, const json& args = json::object(), const std::string& window = "main") {
    const int id = next_++;
    w_.page().send({{"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}});
    for (;;) {
      auto l = w_.page().line(30);
      if (!l) return nullptr;
      auto j = json::parse(*l);
      if (j.contains("event")) {
        events_.push_back(ordered_json::parse(*l));
        continue;
      }
      if (j.value("id", -1) == id) return j;
    }
  }
  // Events named `name` so far, as "window payload" (keys in sent order).
  std::vector<std::string> named(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& e : events_)
      if (e["event"] == name) out.push_back(e["window"].get<std::string>() + " " + e["payload"].dump());
    return out;
  }
  // Reads events until one named `name` arrived (bounded).
  bool wait_event(const std::string& name, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!named(name).empty()) return true;
      if (auto l = w_.page().line(1))
        if (auto j = ordered_json::parse(*l); j.contains("event")) events_.push_back(std::move(j));
    }
    return !named(name).empty();
  }
  const std::vector<ordered_json>& events() const { return events_; }
  void clear() { events_.clear(); }

 private:
  HeadlessWux& w_;
  std::vector<ordered_json> events_;
  int next_ = 1000;
};

}  // namespace wux::test
