#include "platform/services/log_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "base/file_kind.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/folders.h"
#include "platform/services/service_table.h"

namespace wux::platform {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

const char* level_name(log::Level level) {
  switch (level) {
    case log::Level::Error: return "ERROR";
    case log::Level::Warn: return "WARN";
    case log::Level::Info: return "INFO";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Trace: return "TRACE";
  }
  return "INFO";
}

// One record is one line: a line break or other control character in a text (the page's
// own log texts among them) is written as an escape, so no record can forge another.
std::string format_log_line(std::int64_t unix_ms, std::string_view target, log::Level level, std::string_view message) {
  std::int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const std::int64_t rem = secs - days * 86400;
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", y, mo, d, rem / 3600, (rem / 60) % 60,
                     rem % 60, log::escape_controls(target), level_name(level), log::escape_controls(message));
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status LogFile::open(const std::string& path, std::uint64_t limit) {
  std::lock_guard l(m_);
  path_ = path;
  limit_ = limit;
  // Opened without waiting: a FIFO there with no reader cannot hold the start.
  const Opened o = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (o.kind != 0) {
    left_alone_ = not_regular_kind_text(path, o.kind);
    return Ok();
  }
  fd_ = o.fd;
  if (fd_ < 0) return Err(os_error_text(o.error));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Err(last_os_error());
  size_ = static_cast<std::uint64_t>(st.st_size);
  if (size_ >= limit_) return rotate();
  return Ok();
}

Status LogFile::rotate() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
  const Opened o = open_regular(path_, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0666);
  fd_ = o.fd;
  size_ = 0;
  if (o.kind != 0) return Err(not_regular_kind_text(path_, o.kind));
  if (fd_ < 0) return Err(os_error_text(o.error));
  return Ok();
}

Status LogFile::write_line(std::string_view line) {
  std::lock_guard l(m_);
  if (!left_alone_.empty()) return Ok();
  if (fd_ < 0) return Err("log file is not open");
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  if (size_ > 0 && size_ + buf.size() > limit_) {
    if (auto st = rotate(); !st) return st;
  }
  auto st = write_all(fd_, buf);
  if (st) size_ += buf.size();
  return st;
}

LogService::~LogService() { log::set_sink(nullptr); }

Status LogService::init(CoreApp& app) {
  const std::string& folder = app.folders().log;
  if (auto st = create_dirs(folder); !st) return st;
  path_ = folder + "/" + settings_.file_name;
  if (auto st = file_.open(path_, settings_.max_file_size); !st) return Err(fmt::format("{}: {}", path_, st.error()));
  // Standard output stays line-buffered so that a reader of a pipe sees each line at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::g_max_level.store(static_cast<int>(log::Level::Info));
  CoreApp* a = &app;
  log::set_sink([this, a](log::Level level, std::string_view target, std::string_view message) {
    record(*a, level, target, message);
  });
  if (!file_.left_alone().empty())
    log::warn("wux_agent_desktop_lib::platform", "[log] {}; left as it is, and no log file is written",
              file_.left_alone());
  return Ok();
}

std::string bounded_message(std::string_view message) {
  if (message.size() <= kMaxRecordText) return std::string(message);
  const std::size_t keep = utf8::floor_boundary(message, kMaxRecordText);
  return fmt::format("{} [... {} bytes cut]", message.substr(0, keep), message.size() - keep);
}

void LogService::record(CoreApp& app, log::Level level, std::string_view target, std::string_view message) {
  // One record is a bounded line in every target: a huge text (a page's among them) can
  // neither push the file past its limit nor be copied whole to standard output and the page.
  // Only a text past the bound is copied: this runs for every record.
  std::string target_cut, message_cut;
  auto bound = [](std::string_view text, std::string& cut) -> std::string_view {
    if (text.size() <= kMaxRecordText) return text;
    cut = bounded_message(text);
    return cut;
  };
  const std::string line = format_log_line(app.runtime().clock().unix_ms(), bound(target, target_cut), level,
                                           bound(message, message_cut));
  if (auto st = file_.write_line(line); !st)
    std::fprintf(stderr, "failed to write log record to %s: %s\n", path_.c_str(), st.error().c_str());
  if (settings_.to_stdout) {
    std::lock_guard l(out_m_);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) != 0) {
      // A reader that went away ends nothing: say so once, keep logging to the other targets.
      const int err = errno;
      std::clearerr(stdout);
      if (!out_failed_)
        std::fprintf(stderr, "failed to write log record to standard output: %s\n", os_error_text(err).c_str());
      out_failed_ = true;
    } else {
      out_failed_ = false;
    }
  }
  if (settings_.page_filter && settings_.page_filter(level, target)) {
    ordered_json payload{{"message", line}, {"level", 6 - static_cast<int>(level)}};
    CoreApp* a = &app;
    app.runtime().spawn([a, payload] { (void)a->emit("log://log", json::parse(dump_compact(payload))); });
  }
}

namespace {

// The page's own arguments are read by hand: a message of another type is refused as a
// missing one, and the level has its own range.
Reply log_from_page(ServiceCall& c) {
  const json& a = c.inv.args;
  if (!a.is_object()) return Err("invalid args for command log: expected a JSON object");
  // The page's levels: 1 trace .. 5 error.
  int lv = 3;
  if (auto it = a.find("level"); it != a.end()) {
    auto n = json_u64(*it);
    if (!n || *n < 1 || *n > 5) return Err("invalid args `level` for command `log`: expected a level from 1 to 5");
    lv = static_cast<int>(*n);
  }
  auto msg = a.find("message");
  if (msg == a.end() || !msg->is_string()) return Err(args::missing_key("log", "message"));
  std::string target = "webview";
  if (auto loc = a.find("location"); loc != a.end() && loc->is_string() && !loc->get<std::string>().empty())
    target += ":" + loc->get<std::string>();
  const auto level = static_cast<log::Level>(6 - lv);
  log::write(level, target, msg->get<std::string>());
  return ordered_json(nullptr);
}

}  // namespace

bool LogService::handle(CoreApp& app, std::string_view command, Invocation& inv) {
  static const ServiceTable<LogService> t = [] {
    ServiceTable<LogService> t;
    t.add<>("log", {}, log_from_page);
    return t;
  }();
  return t.handle(*this, app, command, inv);
}

}  // namespace wux::platform
