// The engine's floor for the page bridge: a bare WebKitGTK window whose script message
// handler with reply answers at once, driven by the same page loop and timed the same
// way (native-side stamps of "tick" reports) as Wux under gtk_page_bench.sh.
// Usage: gtk_floor_probe CALLS
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

const char* kPage = R"(<!doctype html><html><body><script>
(async function () {
  const report = (l) => window.webkit.messageHandlers.floorReport.postMessage(String(l));
  const call = async (cmd, args) => {
    const r = await window.webkit.messageHandlers.floor.postMessage({cmd: cmd, args: args});
    if (r && 'ok' in r) return r.ok;
    throw r.err;
  };
  report('first-invoke-ms ' + Date.now());
  await call('greet', {name: 'floor'});
  const n = CALLS;
  report('tick');
  for (let i = 0; i < n; i++) {
    await call('greet', {name: 'b' + i});
    report('tick');
  }
  report('bench-end n=' + n);
  report('done');
})();
</script></body></html>)";

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* v = jsc_value_new_from_json(jsc_value_get_context(value), "{\"ok\":\"Hello, b! You've been greeted from C++!\"}");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  char* s = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
  if (s && std::string(s) == "tick")
    std::printf("WUX-GTK-PROBE tick %lld\n", static_cast<long long>(g_get_monotonic_time()));
  else
    std::printf("WUX-GTK-PROBE %s\n", s ? s : "");
  std::fflush(stdout);
  if (s && std::string(s) == "done") gtk_main_quit();
  g_free(s);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string calls = argc > 1 ? argv[1] : "1000";
  std::string page = kPage;
  page.replace(page.find("CALLS"), 5, std::to_string(std::atoi(calls.c_str())));

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "floor", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::floor", G_CALLBACK(on_call), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "floorReport");
  g_signal_connect(ucm, "script-message-received::floorReport", G_CALLBACK(on_report), nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 382, 552);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
