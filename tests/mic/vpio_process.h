#pragma once
// A headless Wux with its page socket and control socket, for the voice-processing unit:
// one process per environment, the simulated unit scripted through "vpio_set".
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "mic/page_audio.h"
#include "support/process.h"

namespace wux::test {

using ControlSocket = SimControl;

using Env = std::map<std::string, std::string>;

class VpioProcess {
 public:
  explicit VpioProcess(std::map<std::string, std::string> env)
      : w_(std::move(env), {"--sim-control", dir_ / "control.sock"}) {}

  bool start() { return w_.start() && control_.connect_to(dir_ / "control.sock"); }
  HeadlessWux& wux() { return w_; }
  ControlSocket& control() { return control_; }

  ChannelLog open_channel() { return test::open_channel(w_); }
  // A page call; what arrives on `ch` meanwhile is kept in it.
  json call(ChannelLog& ch, const std::string& cmd, const json& args) {
    const int id = next_id_++;
    w_.page().send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
    for (;;) {
      auto l = w_.page().line(30);
      if (!l) return nullptr;
      auto j = json::parse(*l);
      if (j.contains("id") && j["id"] == id) return j;
      ch.take(j);
    }
  }
  json start_capture(ChannelLog& ch, std::uint64_t id, bool muted = false, const char* preferred = nullptr) {
    json args{{"channel", "__CHANNEL__:" + std::to_string(ch.channel)}, {"requestId", id}, {"muted", muted}};
    if (preferred) args["preferred"] = preferred;
    return call(ch, "mic_native_start", args);
  }
  json stop_capture(ChannelLog& ch, std::uint64_t id) { return call(ch, "mic_native_stop", {{"requestId", id}}); }

  // The log file's lines ("[date][time][target][LEVEL] message") as "LEVEL target message".
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    const std::string text = read_file(w_.log_file());
    std::size_t at = 0;
    while (at < text.size()) {
      auto nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      const std::string line = text.substr(at, nl - at);
      at = nl + 1;
      // Skip the two time fields, then the target and the level.
      std::size_t p = 0;
      std::string fields[4];
      bool good = true;
      for (auto& f : fields) {
        if (p >= line.size() || line[p] != '[') {
          good = false;
          break;
        }
        const auto close = line.find(']', p);
        if (close == std::string::npos) {
          good = false;
          break;
        }
        f = line.substr(p + 1, close - p - 1);
        p = close + 1;
      }
      if (!good || p >= line.size()) continue;
      out.push_back(fields[3] + " " + fields[2] + line.substr(p));
    }
    return out;
  }
  // The capture's lines, to show when a wait for its audio fails (an overrun or a unit's
  // error ends a session, and the log says which).
  std::string capture_log() {
    std::string out;
    for (const auto& l : log_lines())
      if (l.find("[mic-native]") != std::string::npos) out += l + "\n";
    return out;
  }
  std::size_t count(std::string_view needle) {
    auto lines = log_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  bool has_line(std::string_view line) {
    auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Lets the log file catch up (it is written by the process) for at most 5 s.
  bool eventually_logged(std::string_view needle, std::size_t n = 1) {
    for (int i = 0; i < 500; ++i) {
      if (count(needle) >= n) return true;
      usleep(10'000);
    }
    return false;
  }

 private:
  TempDir dir_;
  HeadlessWux w_;
  ControlSocket control_;
  int next_id_ = 100000;
};

inline constexpr const char* kVpio = "wux_agent_desktop_lib::mic::vpio";
inline constexpr const char* kCapture = "wux_agent_desktop_lib::mic::capture";

}  // namespace wux::test
