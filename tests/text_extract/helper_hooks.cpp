// The extraction hooks of test builds, read from the environment at each use. In the app
// (wux-test, and the in-process tests): WUX_EXTRACT_HELPER names the helper it starts,
// WUX_EXTRACT_TEST_SILENCE_MS how long a helper at work may be silent and
// WUX_EXTRACT_TEST_TIME_MS a job's time limit (before its share for the document's size). In
// the helper (wux-extract-helper-test): WUX_EXTRACT_HELPER_TEST_CRASH,
// WUX_EXTRACT_HELPER_TEST_HANG and WUX_EXTRACT_HELPER_TEST_BUSY the content it crashes on, hangs
// on or works on until a file exists, and WUX_EXTRACT_HELPER_TEST_SLOW_START_MS how long it
// works on its own start. Only test builds link this.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "src/text_extract/test_hooks.h"

namespace wux::text_extract::pool {
namespace {

const char* set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

long number(const char* name) {
  const char* v = set(name);
  return v ? std::strtol(v, nullptr, 10) : 0L;
}

const TestSettings kSettings{
    [] { return set("WUX_EXTRACT_HELPER"); },
    [] { return number("WUX_EXTRACT_TEST_SILENCE_MS"); },
    [] { return number("WUX_EXTRACT_TEST_TIME_MS"); },
};
const bool kInstalled = (set_test_settings(&kSettings), true);

// The first bytes of the job's content: its data, or the head of the file it was lent.
std::string head_of(std::string_view data, int file_fd, std::size_t n) {
  if (file_fd < 0) return std::string(data.substr(0, n));
  std::string head(n, '\0');
  const ssize_t got = ::pread(file_fd, head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return head;
}

bool begins_with_marker(const char* marker, std::string_view data, int file_fd) {
  return marker && head_of(data, file_fd, std::string_view(marker).size()) == marker;
}

// Uses a processor about half of the time, as a reader at work on a heavy document does,
// until `done` says so.
template <class Done>
void work_until(Done done) {
  using Clock = std::chrono::steady_clock;
  while (!done()) {
    const auto until = Clock::now() + std::chrono::microseconds(500);
    while (Clock::now() < until) {
    }
    ::usleep(500);
  }
}

}  // namespace

namespace test_build {
Outcome handle_marked(JobKind kind, std::string_view path, std::uint32_t a, std::uint32_t b, std::string_view data,
                      int file_fd, std::uint32_t part, std::uint32_t parts) {
  if (begins_with_marker(set("WUX_EXTRACT_HELPER_TEST_CRASH"), data, file_fd)) ::raise(SIGSEGV);
  if (begins_with_marker(set("WUX_EXTRACT_HELPER_TEST_HANG"), data, file_fd))
    for (;;) ::pause();
  if (const char* busy = set("WUX_EXTRACT_HELPER_TEST_BUSY"); begins_with_marker(busy, data, file_fd)) {
    // The marker, a space and the path of the file whose arrival ends the work.
    std::string gate = head_of(data, file_fd, 4096).substr(std::string_view(busy).size());
    gate = gate.substr(0, gate.find('\n'));
    if (const auto from = gate.find_first_not_of(' '); from != std::string::npos) gate.erase(0, from);
    work_until([&] { return ::access(gate.c_str(), F_OK) == 0; });
  }
  return handle(kind, path, a, b, data, file_fd, part, parts);
}

void start() {
  if (const long ms = number("WUX_EXTRACT_HELPER_TEST_SLOW_START_MS"); ms > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    work_until([&] { return std::chrono::steady_clock::now() >= until; });
  }
}
}  // namespace test_build

}  // namespace wux::text_extract::pool
