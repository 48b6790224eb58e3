// Round trip of a command through the dispatcher (sync and async), and the time from
// process start until the page's first answer (which comes after the setup hook).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "src/lib/commands.h"
#include "support/harness.h"

namespace wux {
namespace {

// The table is static because the harness options take its address. Both handlers only echo their
// text, so the difference between the two benchmarks comes from the dispatch path and not from the
// work.
const CommandTable& bench_table() {
  static const CommandTable t = [] {
    CommandTable t;
    t.sync<std::string>("ping_sync", {"text"}, [](Call&, std::string s) -> Reply { return ordered_json(s); });
    t.async<std::string>("ping_async", {"text"}, [](Call&, std::string s) -> Reply { return ordered_json(s); });
    return t;
  }();
  return t;
}

void RoundTrip(benchmark::State& state, const char* cmd) {
  test::HarnessOptions o;
  o.table = &bench_table();
  test::Harness h(o);
  // The key has to match the parameter name declared in the table.
  const json args{{"text", "hello"}};
  for (auto _ : state) {
    auto r = h.call(cmd, args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(RoundTrip, sync, "ping_sync");
BENCHMARK_CAPTURE(RoundTrip, async, "ping_async");

extern "C" char** environ;

void StartToFirstAnswer(benchmark::State& state) {
  for (auto _ : state) {
    test::TempDir home;
    const std::string run = home / "run";
    mkdir(run.c_str(), 0700);
    const std::string sock = home / "p.sock";
    // These strings own the memory that envp and argv point into, so they must live until
    // posix_spawn has returned.
    std::string h = "HOME=" + home.path(), r = "XDG_RUNTIME_DIR=" + run, p = "PATH=/usr/bin:/bin";
    char* envp[] = {h.data(), r.data(), p.data(), nullptr};
    std::string bin = WUX_BIN, a1 = "--headless", a2 = "--page-socket", a3 = sock;
    char* argv[] = {bin.data(), a1.data(), a2.data(), a3.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only descriptor 1 is redirected; error output still reaches the benchmark's own.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The clock starts after the folders and arguments are ready, so only the process itself is
    // timed.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    int fd = -1;
    for (;;) {
      // Each attempt takes a new socket, since one whose connect failed can't portably be reused.
      // The wait between attempts can add about 200 microseconds to the result.
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // Copying one byte less than the array holds keeps the terminating zero from the
      // initializer.
      std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      close(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const char req[] = "{\"id\":1,\"cmd\":\"greet\",\"args\":{\"name\":\"x\"}}\n";
    (void)!write(fd, req, sizeof req - 1);
    char buf[256];
    (void)!read(fd, buf, sizeof buf);
    const auto t1 = std::chrono::steady_clock::now();
    // Reported by hand, as UseManualTime below requires, which leaves the shutdown out of the
    // figure.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    close(fd);
    kill(pid, SIGTERM);
    // Reaps the child before home goes out of scope, so it no longer uses that folder and no
    // zombie is left for the next iteration.
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(StartToFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace wux
