#pragma once
// The kit on the simulated host, driven by a small virtual scheduler: tasks run in due
// order (posting order among equals) on the test's thread as the clock is advanced.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "XNotificationKit/Host.h"
#include "XNotificationKit/SimHost.h"
#include "XNotificationKit/XNotificationKit.h"

namespace xnk_test {

class VirtualScheduler {
 public:
  void post_after(std::int64_t delay_ms, std::function<void()> fn) {
    std::lock_guard l(m_);
    const std::int64_t d = delay_ms < 0 ? 0 : delay_ms;
    const std::int64_t due = d > std::numeric_limits<std::int64_t>::max() - now_ ? std::numeric_limits<std::int64_t>::max()
                                                                                 : now_ + d;
    q_.emplace(std::make_pair(due, seq_++), std::move(fn));
  }
  std::int64_t now() const {
    std::lock_guard l(m_);
    return now_;
  }
  // Runs what is due now, including what that posts for now.
  void run() { advance_to(now()); }
  void advance(std::int64_t ms) { advance_to(now() + ms); }
  void advance_to(std::int64_t t) {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(m_);
        if (q_.empty() || q_.begin()->first.first > t) {
          if (t > now_) now_ = t;
          return;
        }
        auto it = q_.begin();
        if (it->first.first > now_) now_ = it->first.first;
        fn = std::move(it->second);
        q_.erase(it);
      }
      fn();
    }
  }
  std::size_t pending() const {
    std::lock_guard l(m_);
    return q_.size();
  }

 private:
  mutable std::mutex m_;
  std::int64_t now_ = 0;
  std::uint64_t seq_ = 0;
  std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> q_;
};

inline std::shared_ptr<xnk::SimHost> make_host(VirtualScheduler& s) {
  return std::make_shared<xnk::SimHost>([&s](std::int64_t ms, std::function<void()> fn) { s.post_after(ms, std::move(fn)); },
                                        [&s] { return s.now(); });
}

struct File {
  std::string id, name, path, type = "pdf", ext = "pdf";
};

inline nlohmann::ordered_json file_json(const File& f) {
  return {{"id", f.id}, {"fileName", f.name}, {"filePath", f.path}, {"docType", f.type}, {"extension", f.ext}};
}

inline std::string payload(const std::vector<File>& files, std::optional<std::string> subtitle = std::nullopt,
                           std::optional<double> width = std::nullopt) {
  nlohmann::ordered_json j;
  j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : files) j["files"].push_back(file_json(f));
  if (subtitle) j["subtitle"] = *subtitle;
  if (width) j["width"] = *width;
  return j.dump();
}

// n files named f0.pdf, f1.pdf, ... under /nonexistent.
inline std::vector<File> files(int n, const std::string& prefix = "f") {
  std::vector<File> out;
  for (int i = 0; i < n; ++i) {
    const std::string name = prefix + std::to_string(i) + ".pdf";
    out.push_back({prefix + std::to_string(i), name, "/nonexistent/" + name});
  }
  return out;
}

// What reached the registered callback: the context and the text.
struct Received {
  void* context;
  std::string text;
};

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = make_host(clock);
    xnk::install_host(host);
    xnk_set_action_callback(&KitTest::record, this);
    init(360, 10, 3, 10);
  }
  void TearDown() override {
    xnk_set_action_callback(nullptr, nullptr);
    clock.run();
  }
  static void record(void* ctx, const char* text) {
    static_cast<KitTest*>(ctx)->received.push_back({ctx, text});
  }
  void init(double width, double spacing, std::int64_t max_stack, double duration) {
    xnk_init_kit(width, spacing, max_stack, duration);
    clock.run();
  }
  void show(const std::string& text, std::uint8_t persistent = 0) {
    xnk_show_file_notification(text.c_str(), persistent);
    clock.run();
  }
  std::vector<std::shared_ptr<xnk::SimPanel>> visible() const { return host->visible_panels(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : received) out.push_back(r.text);
    return out;
  }
  // A control of a panel by kind and index in drawing order.
  static xnk::View& control(const xnk::SimPanel& p, xnk::View::Kind kind, std::size_t i = 0) {
    auto found = p.find(kind);
    EXPECT_LT(i, found.size());
    return *found.at(i).view;
  }
  static xnk::View& add_to_chat(const xnk::SimPanel& p) {
    xnk::View* v = p.find_control(xnk::View::Kind::Button, "Add to Chat");
    EXPECT_NE(v, nullptr);
    return *v;
  }
  // The close button: the first button of the card.
  static xnk::View& close_button(const xnk::SimPanel& p) { return control(p, xnk::View::Kind::Button, 0); }
  // The name button of row i: buttons are the close button, then one name per row, then
  // "Add to Chat".
  static xnk::View& name_button(const xnk::SimPanel& p, std::size_t row) {
    return control(p, xnk::View::Kind::Button, 1 + row);
  }
  static std::string title(const xnk::SimPanel& p) { return control(p, xnk::View::Kind::Label, 0).text; }

  VirtualScheduler clock;
  std::shared_ptr<xnk::SimHost> host;
  std::vector<Received> received;
};

}  // namespace xnk_test
