#include "src/lib/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/os_error.h"
#include "context/app_context.h"
#include "platform/services/log_service.h"
#include "platform/services/plugins.h"
#include "platform/services/single_instance.h"
#include "platform/opener.h"
#include "XNotificationKit/Host.h"
#include "platform/sim/control_socket.h"
#include "platform/sim/kit_host.h"
#include "platform/sim/sim_push.h"
#include "platform/sim/page_socket.h"
#include "platform/sim/sim_app.h"
#include "src/lib/dispatch.h"
#include "src/lib/install.h"
#include "src/desktop_state.h"
#include "src/notification.h"
#include "platform/services/plugin_services.h"
#include "src/mic/state.h"
#include "src/mic/waits.h"
#include "platform/secrets.h"
#include "platform/test_settings.h"
#include "platform/audio/sim_audio.h"
#include "platform/audio/sound_server.h"
#include "platform/audio/vpio.h"

namespace wux {
namespace {

constexpr std::size_t kContextStack = 8'388'608;

struct ContextJob {
  std::shared_ptr<platform::Context> ctx;
  bool failed = false;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "wux-context");
  try {
    if (const auto t = platform::process_test_settings(); t && t->fail_context)
      throw std::runtime_error("context construction failed");
    job->ctx = run::inner();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

std::shared_ptr<platform::Context> context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t th;
  const int rc = pthread_create(&th, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", os_error_text(rc).c_str());
    std::exit(1);
  }
  pthread_join(th, nullptr);
  if (job.failed || !job.ctx) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return job.ctx;
}

int g_signal_pipe[2] = {-1, -1};

// Nothing here waits with select(), only with poll and epoll: the soft limit of open files
// (often 1024 beside a far higher hard one) need not hold the process back.
void raise_open_files_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

void on_signal(int) {
  const int saved = errno;
  const char c = 1;
  (void)!::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

}  // namespace

void on_second_launch(platform::CoreApp& app, const std::vector<std::string>& argv, const std::string&) {
  log::info(log::kLib, "[single-instance] second launch blocked, argv: {}", debug_list(argv));
  // Brings the main window forward on the main thread and waits for it; no main window is no error.
  if (auto st = notification::activate_main_window_handle(app); !st)
    log::warn(log::kLib, "[single-instance] failed to activate main window: {}", st.error());
}

bool log_page_filter(log::Level level, std::string_view target) {
  return level == log::Level::Error && target.size() >= log::kLib.size() && target.substr(0, log::kLib.size()) == log::kLib;
}

void configure_builder(platform::Builder& b, const platform::Context& ctx) {
  b.plugin(std::make_unique<platform::SingleInstanceService>(on_second_launch));
  platform::LogSettings ls;
  ls.page_filter = log_page_filter;
  b.plugin(std::make_unique<platform::LogService>(ls));
  for (auto& s : platform::make_plugin_services(ctx, platform::PluginOptions{})) b.plugin(std::move(s));
  b.configure([](platform::CoreApp& app) { install_shell(app); });
}

std::string run::usage() {
  return "Usage: wux [OPTION]...\n"
         "The Wux desktop companion. With a display it opens its main window; without one, or\n"
         "with --headless, it runs on a simulated desktop.\n"
         "\n"
         "  --autostart          start as a launch at login does: hidden, in the tray\n"
         "  --headless           run on the simulated desktop even with a display\n"
         "  --page-socket PATH   headless: serve the pages of every window on the Unix socket\n"
         "                       PATH, one JSON object per line\n"
         "  --sim-control PATH   headless: play the user, the desktop and the clock on the\n"
         "                       Unix socket PATH\n"
         "  --virtual-clock      headless: time moves only when the control socket advances it\n"
         "  -h, --help           print this help and exit\n"
         "  -V, --version        print the version and exit\n"
         "\n"
         "A second start hands its arguments to the Wux already running and ends.\n";
}

std::string run::version_line() {
  std::string version = run::kVersion;
  // A test build reports the version its settings give, as its context does.
  if (const auto t = platform::net_test_settings(); t && t->version) version = t->version;
  return "wux " + version + "\n";
}

void run::run(RunOptions opts) {
  // A reader of standard output or of a socket that goes away is an error to report, not
  // the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  raise_open_files_limit();
  auto builder = platform::Builder::create();
  if (!builder) {
    std::fprintf(stderr, "failed to create the invoke key: %s\n", builder.error().c_str());
    std::exit(1);
  }
  install_channel_resolver();
  (void)command_table();

  std::shared_ptr<const platform::Context> ctx = context_on_own_thread();
  platform::set_secret_store(platform::make_libsecret_store());
  configure_builder(*builder, *ctx);
  if (opts.virtual_clock) builder->clock(std::make_shared<platform::VirtualClock>());

  const bool use_desktop = !opts.headless && opts.desktop_backend;
  // The sound server on the desktop, the simulated audio system headless; WUX_AUDIO
  // ("pulse" or "sim") chooses either way.
  const char* audio_choice = std::getenv("WUX_AUDIO");
  const std::string audio = audio_choice && *audio_choice ? audio_choice : (use_desktop ? "pulse" : "sim");
  if (audio == "pulse") {
    // Loaded with the first call that needs the server, so a start maps no sound library.
    platform::audio::set_audio_system(platform::audio::sound_server_audio_system());
    platform::audio::vpio::set_unit_system(platform::audio::sound_server_unit_system());
  } else {
    platform::audio::use_sim_audio(platform::audio::SimAudio::standard());
    platform::audio::register_sim_audio_verbs();
  }
  mic::register_control_verbs();
  platform::BackendFactory factory = use_desktop ? opts.desktop_backend : platform::BackendFactory(
      [](std::shared_ptr<const platform::Context> c, std::vector<std::string> args, platform::Folders f,
         std::shared_ptr<platform::Clock> clock, std::string key) -> std::unique_ptr<platform::CoreApp> {
        return std::make_unique<platform::sim::SimApp>(std::move(c), std::move(args), std::move(f), std::move(clock),
                                                       std::move(key));
      });
  auto app = builder->build(ctx, factory, opts.args);
  if (!app) {
    std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
    std::exit(1);
  }

  // SIGINT and SIGTERM become a permitted exit request of the loop.
  platform::CoreApp* a = app->get();
  // Libraries start threads of their own before main, so a signal may land on any thread:
  // the handler only writes to a pipe that a watcher reads.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::thread([a] {
      pthread_setname_np(pthread_self(), "wux-signals");
      char c;
      // A signal (a logout, a service stop) ends the process through the permitted exit, so
      // no hidden window is left waiting for an answer (see docs/BEHAVIOUR.md, signals).
      while (::read(g_signal_pipe[0], &c, 1) == 1 || errno == EINTR) {
        desktop_state(*a).exit_allowed.exchange(true);
        a->request_exit(std::nullopt, true);
      }
    }).detach();
  }

  std::unique_ptr<platform::sim::PageSocket> page;
  if (!opts.page_socket.empty()) {
    auto* sim = dynamic_cast<platform::sim::SimApp*>(a);
    if (!sim) {
      std::fprintf(stderr, "--page-socket needs the headless backend\n");
      std::exit(2);
    }
    page = std::make_unique<platform::sim::PageSocket>(*sim, opts.page_socket);
    if (auto st = page->start(); !st) {
      std::fprintf(stderr, "page socket %s: %s\n", opts.page_socket.c_str(), st.error().c_str());
      std::exit(1);
    }
  }
  std::unique_ptr<platform::sim::ControlSocket> control;
  if (auto* sim = dynamic_cast<platform::sim::SimApp*>(a)) {
    platform::sim::install_kit_host(*sim);
    if (!opts.sim_control.empty()) {
      // A driven desktop plays the push service too; otherwise there is none, as on Linux.
      platform::sim::install_sim_push(*sim);
      // A driven desktop opens nothing: the opener's calls are kept for the control socket.
      platform::opener::set_recording(true);
      control = std::make_unique<platform::sim::ControlSocket>(*sim, opts.sim_control);
      if (auto st = control->start(); !st) {
        std::fprintf(stderr, "control socket %s: %s\n", opts.sim_control.c_str(), st.error().c_str());
        std::exit(1);
      }
    }
  } else {
    if (!opts.sim_control.empty() || opts.virtual_clock) {
      std::fprintf(stderr, "--sim-control and --virtual-clock need the headless backend\n");
      std::exit(2);
    }
    if (opts.notification_host) xnk::install_host(opts.notification_host());
  }
  const int code = a->run_loop();
  control.reset();
  page.reset();
  platform::finish_process(code, opts.args);
}

}  // namespace wux
