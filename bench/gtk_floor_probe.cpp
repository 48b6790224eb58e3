// The engine's floor: a bare WebKitGTK window that loads a page from a custom scheme and a
// script message handler that answers at once, nothing else. The page makes CALLS + 1 calls
// in a row; the handler stamps each arrival (the gap between two arrivals is one round trip)
// and prints the stamps once at the end, so no report travels while calls are timed.
// Usage: gtk_floor_probe CALLS
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

const char* kPage = R"(<!doctype html><html><body><script>
(async function () {
  const h = window.webkit.messageHandlers.floor;
  for (let i = 0; i <= CALLS; i++) await h.postMessage({cmd: 'greet', args: {name: 'b' + i}});
})();
</script></body></html>)";

struct Probe {
  std::string page;
  long calls = 0;
  std::vector<gint64> stamps;
};

void serve(WebKitURISchemeRequest* request, gpointer p) {
  auto* probe = static_cast<Probe*>(p);
  GInputStream* in = g_memory_input_stream_new_from_data(probe->page.data(), static_cast<gssize>(probe->page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, in, static_cast<gint64>(probe->page.size()), "text/html");
  g_object_unref(in);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  auto* probe = static_cast<Probe*>(p);
  if (probe->stamps.empty()) {
    std::printf("WUX-GTK-PROBE first-message-ms %lld\n", static_cast<long long>(g_get_real_time() / 1000));
    // The process's processor time by now (it ends on its own, before /proc could be read).
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const long long cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    std::printf("WUX-GTK-PROBE first-message-cpu-ms %lld\n", cpu_us / 1000);
    probe->stamps.reserve(static_cast<std::size_t>(probe->calls) + 1);
  }
  probe->stamps.push_back(g_get_monotonic_time());
  JSCValue* v = jsc_value_new_from_json(jsc_value_get_context(value), "{\"ok\":\"Hello, b! You've been greeted from C++!\"}");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  if (static_cast<long>(probe->stamps.size()) > probe->calls) {
    for (gint64 t : probe->stamps) std::printf("WUX-GTK-PROBE tick %lld\n", static_cast<long long>(t));
    std::printf("WUX-GTK-PROBE bench-end n=%ld\nWUX-GTK-PROBE done\n", probe->calls);
    std::fflush(stdout);
    gtk_main_quit();
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Probe probe;
  probe.calls = argc > 1 ? std::atol(argv[1]) : 1000;
  probe.page = kPage;
  probe.page.replace(probe.page.find("CALLS"), 5, std::to_string(probe.calls));

  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "floor", serve, &probe, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "floor", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::floor", G_CALLBACK(on_call), &probe);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 382, 552);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
