/* A minimal StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on the
 * session bus, says a host is there, and prints "ITEM <sender> <service-or-path>" for each
 * item that registers, so a test can find the tray icon and its menu over D-Bus.
 * With --ignore-first it leaves the first registration unanswered ("IGNORED <sender>"),
 * as a host that lost it would. */
#include <gio/gio.h>
#include <stdio.h>

static const char *xml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

static GPtrArray *items;
static gboolean ignore_first;

static void on_call(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                    const char *method, GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
  const char *arg = NULL;
  g_variant_get(params, "(&s)", &arg);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && ignore_first) {
    ignore_first = FALSE;
    printf("IGNORED %s %s\n", sender, arg);
    fflush(stdout);
    g_object_unref(inv); /* never answered */
    return;
  }
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    /* An object path stands for the sender's item at that path. */
    char *item = arg[0] == '/' ? g_strconcat(sender, arg, NULL) : g_strdup(arg);
    g_ptr_array_add(items, item);
    printf("ITEM %s %s\n", sender, arg);
    fflush(stdout);
    g_dbus_connection_emit_signal(c, NULL, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item), NULL);
  }
  g_dbus_method_invocation_return_value(inv, NULL);
}

static GVariant *on_get(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                        const char *prop, GError **err, gpointer data) {
  if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; i++) g_variant_builder_add(&b, "s", g_ptr_array_index(items, i));
  return g_variant_builder_end(&b);
}

static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};
static GDBusNodeInfo *info;

static void on_bus(GDBusConnection *c, const char *name, gpointer data) {
  g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0], &vtable, NULL, NULL, NULL);
}
static void on_name(GDBusConnection *c, const char *name, gpointer data) {
  printf("WATCHING\n");
  fflush(stdout);
}
static void on_lost(GDBusConnection *c, const char *name, gpointer data) {
  printf("NAME-LOST\n");
  fflush(stdout);
  g_main_loop_quit((GMainLoop *)data);
}

int main(int argc, char **argv) {
  ignore_first = argc > 1 && g_strcmp0(argv[1], "--ignore-first") == 0;
  items = g_ptr_array_new_with_free_func(g_free);
  info = g_dbus_node_info_new_for_xml(xml, NULL);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, loop, NULL);
  g_main_loop_run(loop);
  return 1;
}
