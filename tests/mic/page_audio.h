#pragma once
// Reading a capture channel through the page socket: PCM chunks and the error record.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/process.h"

namespace wux::test {

struct ChannelLog {
  std::uint32_t channel = 0;
  std::vector<std::string> chunks;                          // raw bytes
  std::vector<std::chrono::steady_clock::time_point> when;  // arrival of each chunk
  std::vector<std::string> texts;

  // Reads page lines for at most `limit`, until `done` holds; other lines are skipped.
  template <class P>
  bool read(Page& page, std::chrono::milliseconds limit, P done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto l = page.line(static_cast<int>(std::max<long>(1, (left.count() + 999) / 1000)));
      if (!l) return done();
      take(json::parse(*l));
    }
    return true;
  }
  // Keeps what a page line carries on this channel (other lines change nothing).
  void take(const json& j) {
    if (!j.contains("channel") || j["channel"] != channel) return;
    if (j.contains("binary_b64")) {
      chunks.push_back(*base64::decode(j["binary_b64"].get<std::string>()));
      when.push_back(std::chrono::steady_clock::now());
    } else if (j.contains("text")) {
      texts.push_back(j["text"].get<std::string>());
    }
  }
};

// A new channel of the process's page connection (channel 0 when none came).
inline ChannelLog open_channel(HeadlessWux& w) {
  ChannelLog log;
  w.page().send({{"id", 9999}, {"new_channel", true}});
  for (;;) {
    auto r = w.page().reply(20);
    if (r.is_null() || r["id"] == 9999) {
      if (!r.is_null()) log.channel = r["channel"].get<std::uint32_t>();
      return log;
    }
  }
}

// The 16-bit samples of one chunk.
inline std::vector<std::int16_t> samples_of(const std::string& chunk) {
  std::vector<std::int16_t> s;
  for (std::size_t i = 0; i + 1 < chunk.size(); i += 2)
    s.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(chunk[i]) |
                                          (static_cast<std::uint8_t>(chunk[i + 1]) << 8)));
  return s;
}

// The samples of the chunks from `from` on, in order.
inline std::vector<double> pcm_samples(const std::vector<std::string>& chunks, std::size_t from = 0) {
  std::vector<double> s;
  for (std::size_t c = from; c < chunks.size(); ++c)
    for (const std::int16_t v : samples_of(chunks[c])) s.push_back(v);
  return s;
}

// The frequency (1 Hz steps) with the most energy between lo and hi, by Goertzel.
inline double dominant_hz(const std::vector<double>& x, double rate, int lo, int hi) {
  double best = 0, best_hz = 0;
  for (int hz = lo; hz <= hi; ++hz) {
    const double w = 2 * std::numbers::pi * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double v : x) {
      const double s0 = v + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (p > best) {
      best = p;
      best_hz = hz;
    }
  }
  return best_hz;
}

}  // namespace wux::test
