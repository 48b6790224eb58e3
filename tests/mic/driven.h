#pragma once
// A headless Wux driven from outside: its page socket played by the test, and its control
// socket playing the simulated audio system and the microphone's waits. The process has a
// home, XDG folders and a runtime folder of its own.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "support/process.h"

namespace wux::test {

using Control = SimControl;

// What one channel received: PCM chunks (raw bytes) and text messages, in order.
struct ChannelMessages {
  std::vector<std::string> chunks;
  std::vector<std::string> texts;
};

// Plays the page on one page-socket connection and keeps every channel message it reads,
// also while it waits for a reply.
class DrivenPage {
 public:
  explicit DrivenPage(Page& p) : p_(p) {}

  struct Reply {
    json j;
    std::string raw;  // the line as sent, keys in their order
    bool ok() const { return j.contains("ok"); }
    std::string err() const { return j.value("err", ""); }
  };

  Reply call(const std::string& cmd, const json& args = json::object(), int seconds = 30) {
    return reply(send(cmd, args), seconds);
  }
  // Sends a command without waiting; `reply` waits for its answer later.
  int send(const std::string& cmd, const json& args = json::object()) {
    const int id = next_++;
    p_.send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
    return id;
  }
  Reply reply(int id, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!replies_.count(id) && std::chrono::steady_clock::now() < deadline) {
      auto l = p_.line(seconds);
      if (!l) break;
      take_line(*l);
    }
    auto it = replies_.find(id);
    if (it == replies_.end()) {
      ADD_FAILURE() << "command " << id << " gave no answer";
      return {};
    }
    Reply r = std::move(it->second);
    replies_.erase(it);
    return r;
  }
  // Whether the answer of `id` has been read (it stays there for `reply`).
  bool answered(int id) const { return replies_.count(id) > 0; }
  // A new channel of this connection; its id.
  std::uint32_t new_channel() {
    const int id = next_++;
    p_.send({{"id", id}, {"new_channel", true}});
    auto r = reply(id);
    return r.j.value("channel", 0u);
  }
  static std::string ref(std::uint32_t channel) { return "__CHANNEL__:" + std::to_string(channel); }

  // Reads lines for at most `limit` until `done` holds.
  template <class P>
  bool read_until(P done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // A line already read into the page's buffer first, else one that arrives.
      auto l = p_.line(0);
      if (!l) {
        pollfd pf{p_.fd(), POLLIN, 0};
        if (::poll(&pf, 1, static_cast<int>(std::min<long>(left.count(), 50))) > 0) l = p_.line(1);
      }
      if (l) take_line(*l);
    }
    return true;
  }
  // Reads for `d` and keeps what arrives.
  void read_for(std::chrono::milliseconds d) { (void)read_until([] { return false; }, d); }

  ChannelMessages& on(std::uint32_t channel) { return channels_[channel]; }

 private:
  void take_line(const std::string& l) {
    auto j = json::parse(l);
    if (j.contains("id")) {
      replies_[j["id"].get<int>()] = Reply{j, l};
      return;
    }
    if (!j.contains("channel")) return;  // events
    auto& c = channels_[j["channel"].get<std::uint32_t>()];
    if (j.contains("binary_b64"))
      c.chunks.push_back(*base64::decode(j["binary_b64"].get<std::string>()));
    else if (j.contains("text"))
      c.texts.push_back(j["text"].get<std::string>());
  }

  Page& p_;
  std::map<std::uint32_t, ChannelMessages> channels_;
  std::map<int, Reply> replies_;
  int next_ = 1;
};

// A driven headless process with its page and control sockets connected.
class DrivenWux {
 public:
  DrivenWux() : wux_({}, {"--sim-control", dir_ / "control.sock"}) {}
  bool start() {
    if (!wux_.start()) return false;
    page_ = std::make_unique<DrivenPage>(wux_.page());
    return control_.connect_to(dir_ / "control.sock");
  }
  DrivenPage& page() { return *page_; }
  Control& control() { return control_; }
  HeadlessWux& process() { return wux_; }

  // The capture's lines of the log file, to show when a wait for its audio fails (an overrun
  // or a device error ends a session, and the log says which).
  std::string capture_log() const {
    const std::string log = read_file(wux_.log_file());
    std::string out;
    for (std::size_t at = 0; at < log.size();) {
      std::size_t nl = log.find('\n', at);
      if (nl == std::string::npos) nl = log.size();
      if (std::string_view(log).substr(at, nl - at).find("[mic-native]") != std::string_view::npos)
        out.append(log, at, nl - at).append("\n");
      at = nl + 1;
    }
    return out;
  }
  // Lines of the log file that contain `needle`.
  std::size_t log_count(const std::string& needle) const {
    const std::string log = read_file(wux_.log_file());
    std::size_t n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
    return n;
  }
  // Waits (bounded) until at least `n` lines contain `needle`.
  bool log_reaches(const std::string& needle, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (log_count(needle) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      page_->read_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Waits (bounded) until the simulated audio system has `open` streams.
  bool streams_reach(std::size_t open, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (control_.ok("audio_streams")["open"] != open) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      page_->read_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  TempDir dir_;
  HeadlessWux wux_;
  Control control_;
  std::unique_ptr<DrivenPage> page_;
};

}  // namespace wux::test
