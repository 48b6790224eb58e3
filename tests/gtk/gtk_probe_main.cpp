// Test program: the GTK backend with a tray icon and a notification, driven from outside
// by tests/gtk/tray_notify_test.sh. Reports one line per thing that happened. With
// --second-tray the process has a second icon beside the first, as Wux has when a page
// makes one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/builder.h"
#include "platform/gtk/gtk_app.h"
#include "platform/notify.h"

using namespace wux;
using namespace wux::platform;

namespace {
// Flushes after each line, since stdout is buffered in blocks when it is not a terminal and the
// script would otherwise get its lines late.
void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  if (!gtk::init_display(&argc, &argv)) {
    // Ends with a status of its own, so a missing display can be told from the failed build, which
    // returns 1.
    say("no-display");
    return 77;
  }
  auto ctx = std::make_shared<Context>();
  ctx->product_name = "WuxProbe";
  ctx->version = "0.0.1";
  ctx->identifier = "com.davrel.wuxprobe";
  ctx->default_icon_rgba.assign(32 * 32 * 4, 0);
  // Steps by four bytes, one opaque pixel at a time.
  for (std::size_t i = 0; i < ctx->default_icon_rgba.size(); i += 4) {
    ctx->default_icon_rgba[i] = 0x30;
    ctx->default_icon_rgba[i + 1] = 0x80;
    ctx->default_icon_rgba[i + 2] = 0xe0;
    ctx->default_icon_rgba[i + 3] = 0xff;
  }
  ctx->default_icon_width = ctx->default_icon_height = 32;

  bool second_tray = false;
  for (int i = 1; i < argc; ++i) second_tray = second_tray || std::string(argv[i]) == "--second-tray";

  auto b = Builder::create();
  if (!b) return 1;
  const char* home = std::getenv("HOME");
  Folders f;
  f.home = home ? home : "/tmp";
  f.data = f.home + "/probe/data";
  f.cache = f.home + "/probe/cache";
  f.log = f.home + "/probe/log";
  b->folders(f);
  b->on_run_event([](CoreApp&, const RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::Exit) say("exit");
  });
  b->setup([second_tray](CoreApp& app) -> Status {
    auto menu = std::make_shared<Menu>();
    MenuItem show;
    show.id = "probe-notify";
    show.text = "Probe Item";
    menu->items.push_back(show);
    MenuItem sep;
    sep.kind = MenuItem::Kind::Separator;
    menu->items.push_back(sep);
    MenuItem quit;
    quit.id = "probe-quit";
    quit.text = "Quit Probe";
    menu->items.push_back(quit);
    TrayConfig tc;
    tc.id = "wux-probe-tray";
    tc.tooltip = "Wux probe";
    tc.menu = menu;
    // The menu handler runs after this setup call has returned, so it keeps a pointer to the
    // application, which lives on until the process ends.
    CoreApp* a = &app;
    tc.on_menu = [a](const std::string& id) {
      say("tray-clicked " + id);
      // The quit item ends the loop; a click on another item of this menu shows a notification.
      if (id == "probe-quit") {
        a->exit(0);
        return;
      }
      notify::Notification n{"Wux probe", "A notification with one action", "Try it", true};
      // There are two separate results: show() tells at once whether the notification went out,
      // with its id or an error, while the callback reports later how it ended.
      auto r = notify::notifier(*a)->show(n, [](notify::Outcome o) {
        say(o == notify::Outcome::Action    ? "notification-action"
            : o == notify::Outcome::Clicked ? "notification-clicked"
                                            : "notification-closed");
      });
      say(r ? "notification-shown " + std::to_string(*r) : "notification-failed " + r.error());
    };
    auto t = app.create_tray(std::move(tc));
    // A failed tray leaves the setup with its error, so "tray-created" is printed only for an icon
    // that was made.
    WUX_TRY(t);
    say("tray-created");
    // The second icon has an id and a menu of its own but no on_menu handler, so its item prints
    // no "tray-clicked" line.
    if (second_tray) {
      auto other = std::make_shared<Menu>();
      MenuItem item;
      item.id = "probe-second";
      item.text = "Second Item";
      other->items.push_back(item);
      TrayConfig sc;
      sc.id = "wux-probe-second";
      sc.tooltip = "Wux probe second";
      sc.menu = other;
      auto s = app.create_tray(std::move(sc));
      WUX_TRY(s);
      say("tray-created second");
    }
    return Ok();
  });
  auto app = b->build(ctx, gtk::backend_factory(), {"gtk_probe"});
  if (!app) {
    say("build-failed " + app.error());
    return 1;
  }
  // Blocks here until the application exits, for instance through the quit item, and gives the
  // exit code.
  const int code = (*app)->run_loop();
  say("loop-ended " + std::to_string(code));
  std::fflush(stdout);
  // _Exit skips destructors and exit handlers, and need not write out buffered output, hence the
  // flush before it.
  std::_Exit(code);
}
