#pragma once
// The logging service: one facility, three targets in order (the log file with its size
// limit, standard output, the page), the record line form and the page filter.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "platform/core.h"

namespace wux::platform {

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", in UTC.
std::string format_log_line(std::int64_t unix_ms, std::string_view target, log::Level level, std::string_view message);
const char* level_name(log::Level level);

// The log file: appends, and rotates (delete and start anew) by the size rule. A FIFO, a
// device, a socket or a folder at its path is left as it is: there is then no file, and
// left_alone() says why.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  Status open(const std::string& path, std::uint64_t limit);
  // Writes one line plus its line feed; a failure is reported to the caller.
  Status write_line(std::string_view line);
  std::uint64_t size() const { return size_; }
  const std::string& left_alone() const { return left_alone_; }

 private:
  Status rotate();
  std::mutex m_;
  std::string path_;
  std::uint64_t limit_ = 0;
  std::uint64_t size_ = 0;
  int fd_ = -1;
  std::string left_alone_;
};

// A record's message (and target) keeps at most this many bytes; the rest is cut, and
// the line says how many bytes went.
inline constexpr std::size_t kMaxRecordText = 64u << 10;
std::string bounded_message(std::string_view message);

struct LogSettings {
  std::string file_name = "wux-agent.log";
  std::uint64_t max_file_size = 10'485'760;
  // Whether the page target takes a record.
  std::function<bool(log::Level, std::string_view target)> page_filter;
  bool to_stdout = true;
};

class LogService final : public Service {
 public:
  explicit LogService(LogSettings s) : settings_(std::move(s)) {}
  ~LogService() override;
  std::string name() const override { return "log"; }
  Status init(CoreApp& app) override;
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
  // The path of the log file once initialised.
  const std::string& path() const { return path_; }

 private:
  void record(CoreApp& app, log::Level level, std::string_view target, std::string_view message);
  LogSettings settings_;
  LogFile file_;
  std::mutex out_m_;
  bool out_failed_ = false;  // standard output's last write failed (reported once)
  std::string path_;
};

}  // namespace wux::platform
