/* A file manager for tests: owns org.freedesktop.FileManager1 on the session bus and prints
 * "SHOW_ITEMS <uri> ... | <startup-id>" for each ShowItems call (likewise ShowFolders and
 * ShowItemProperties), so a test sees exactly what a reveal asked for. */
#include <gio/gio.h>
#include <stdio.h>

/* Each method takes an array of strings and one string. GDBus refuses a call whose arguments
   differ from this description, so on_call unpacks them without a check of its own. */
static const char *xml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='ShowItemProperties'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

static void on_call(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                    const char *method, GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
  GVariantIter *uris = NULL;
  const char *startup = NULL, *uri = NULL;
  /* The iterator is allocated here and freed below; "&s" only borrows the text from params. */
  g_variant_get(params, "(as&s)", &uris, &startup);
  printf("%s", g_strcmp0(method, "ShowItems") == 0 ? "SHOW_ITEMS" : method);
  while (g_variant_iter_loop(uris, "&s", &uri)) printf(" %s", uri);
  printf(" | %s\n", startup);
  /* Into a pipe, stdout is buffered in blocks, so without the flush a waiting reader would not see
     the line. */
  fflush(stdout);
  g_variant_iter_free(uris);
  /* All three methods have no results, so one empty reply serves them. */
  g_dbus_method_invocation_return_value(inv, NULL);
}

static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
static GDBusNodeInfo *info;

/* GIO calls this before it asks for the name, so the object exists by the time callers can find
   it. */
static void on_bus(GDBusConnection *c, const char *name, gpointer data) {
  g_dbus_connection_register_object(c, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, NULL, NULL,
                                    NULL);
}
static void on_name(GDBusConnection *c, const char *name, gpointer data) {
  printf("OWNED\n");
  fflush(stdout);
}
static void on_lost(GDBusConnection *c, const char *name, gpointer data) { g_main_loop_quit((GMainLoop *)data); }

/* Only on_lost ends the loop, so returning at all means failure. */
int main(void) {
  info = g_dbus_node_info_new_for_xml(xml, NULL);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, loop, NULL);
  g_main_loop_run(loop);
  return 1;
}
