// Test program: the notification kit on the real desktop host, driven by lines on standard
// input and reporting one line per thing that happened:
//   show <persistent> <payload JSON>   -> xnk_show_file_notification
//   dismiss-all                        -> xnk_dismiss_all_notifications
//   quit
// Reports "ready", "drawn <n>" when the n-th card first draws, and "action <text>".
// With --opener PROGRAM the folder fallback of a reveal runs PROGRAM instead of xdg-open.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "XNotificationKit/XNotificationKit.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/xnk_host.h"
#include "platform/opener.h"

namespace {

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void on_action(void*, const char* text) { say(std::string("action ") + text); }

gboolean on_input(GIOChannel* ch, GIOCondition cond, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  const GIOStatus st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string cmd = line ? line : "";
  g_free(line);
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  if (cmd.rfind("show ", 0) == 0 && cmd.size() > 7) {
    xnk_show_file_notification(cmd.c_str() + 7, static_cast<uint8_t>(cmd[5] - '0'));
  } else if (cmd == "dismiss-all") {
    xnk_dismiss_all_notifications();
  } else if (cmd == "quit") {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--opener") == 0) wux::platform::opener::set_default_program(argv[i + 1]);
  if (!wux::platform::gtk::init_display(&argc, &argv)) {
    say("no-display");
    return 77;
  }
  auto host = wux::platform::gtk::NotificationHost::create();
  std::set<const xnk::Panel*> drawn;
  host->set_on_panel_drawn([&drawn](const xnk::Panel& p) {
    if (drawn.insert(&p).second) say("drawn " + std::to_string(drawn.size()));
  });
  xnk::install_host(host);
  xnk_init_kit(360, 10, 3, 10);
  xnk_set_action_callback(on_action, nullptr);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  say("ready");
  gtk_main();
  say("ended");
  std::fflush(stdout);
  std::_Exit(0);
}
