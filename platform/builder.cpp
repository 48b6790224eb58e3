/*
 * Collects the parts of an application through chained setters, then assembles them in one build:
 * the backend makes the application, services, state and handlers are attached, the services are
 * initialised and the windows created. After the event loop, finish_process either exits or
 * replaces the process with a fresh run of the executable. Both ends share the path cached by
 * start_executable, so create has to run while that path still names the running file.
 */
#include "platform/builder.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/folders.h"
#include "platform/spawn.h"

namespace wux::platform {

const std::string& start_executable() {
  static const std::string path = [] {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating zero, so the length comes from n. A failure gives an empty
    // path, and finish_process then falls back to /proc/self/exe.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }();
  return path;
}

Result<Builder> Builder::create() {
  (void)start_executable();
  auto key = make_invoke_key();
  WUX_TRY(key);
  Builder b;
  b.key_ = std::move(*key);
  return b;
}

Builder& Builder::plugin(std::unique_ptr<Service> s) {
  services_.push_back(std::move(s));
  return *this;
}
// A second call replaces the earlier handler, as in the other handler setters, whereas plugin and
// configure append.
Builder& Builder::invoke_handler(std::function<bool(CoreApp&, Invocation&)> h) {
  handlers_.invoke = std::move(h);
  return *this;
}
Builder& Builder::on_menu_event(std::function<void(CoreApp&, const std::string&)> h) {
  handlers_.menu = std::move(h);
  return *this;
}
Builder& Builder::setup(std::function<Status(CoreApp&)> h) {
  handlers_.setup = std::move(h);
  return *this;
}
Builder& Builder::on_window_event(std::function<void(CoreApp&, const WindowRef&, const WindowEvent&)> h) {
  handlers_.window_event = std::move(h);
  return *this;
}
Builder& Builder::on_run_event(std::function<void(CoreApp&, const RunEvent&)> h) {
  handlers_.run_event = std::move(h);
  return *this;
}
Builder& Builder::folders(Folders f) {
  folders_ = std::move(f);
  return *this;
}
Builder& Builder::clock(std::shared_ptr<Clock> c) {
  clock_ = std::move(c);
  return *this;
}
Builder& Builder::configure(std::function<void(CoreApp&)> f) {
  configure_.push_back(std::move(f));
  return *this;
}

Result<std::unique_ptr<CoreApp>> Builder::build(std::shared_ptr<const Context> ctx, const BackendFactory& backend,
                                                std::vector<std::string> args) {
  Folders f;
  if (folders_) {
    f = *folders_;
  } else {
    auto x = xdg_folders(ctx->identifier);
    WUX_TRY(x);
    f = std::move(*x);
  }
  auto clock = clock_ ? clock_ : std::make_shared<SystemClock>();
  auto app = backend(ctx, std::move(args), std::move(f), std::move(clock), key_);
  if (!app) return Err("the desktop backend could not be started");
  // Services and handlers are moved out of the builder, so a second build would lack them, while
  // states_ and configure_ stay.
  for (auto& s : services_) app->add_service(std::move(s));
  services_.clear();
  for (auto& st : states_) st(*app);
  app->handlers = std::move(handlers_);
  for (auto& f : configure_) f(*app);
  // From here on a failure returns early and destroys the application made so far.
  WUX_TRY(app->init_services());
  for (const auto& w : ctx->windows) {
    WUX_TRY(app->create_window(w));
  }
  return app;
}

void finish_process(int code, const std::vector<std::string>& args) {
  // Commands still running (and what they started) end with the process.
  end_all_groups();
  // Neither execv nor _Exit flushes the stdio buffers, so pending output would be lost without
  // this.
  std::fflush(stdout);
  std::fflush(stderr);
  if (code == kRestartCode && !args.empty()) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The new image inherits the signal mask: start it with none blocked, as a fresh launch.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const std::string& exe = start_executable();
    ::execv(exe.empty() ? "/proc/self/exe" : exe.c_str(), argv.data());
    // Reached only when execv fails, as success never returns.
    std::perror("restart failed");
    std::_Exit(1);
  }
  std::_Exit(code);
}

}  // namespace wux::platform
