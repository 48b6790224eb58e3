/*
 * Shows modal GTK message and file dialogs and hands back plain C++ values. Both entry points pass
 * their whole body to `run_on_main`, so widgets are built, run and released on the GTK thread, and
 * the lambdas may capture the caller's arguments by reference because the caller waits. Each
 * dialog runs a nested main loop until the user answers, so other main-thread work can run in the
 * meantime.
 */
#include "platform/gtk/gtk_dialogs.h"

#include <gtk/gtk.h>

namespace wux::platform::gtk {
namespace {

// A label that matches no window gives null, which GTK takes as no parent, so the dialog still
// opens.
GtkWindow* parent_window(App& app, const std::string& label) {
  auto w = app.window(label);
  return w ? static_cast<GtkWindow*>(w->native_handle()) : nullptr;
}

}  // namespace

std::optional<std::size_t> message_dialog(App& app, const MessageDialogSpec& spec, const std::string& parent) {
  return app.run_on_main([&]() -> std::optional<std::size_t> {
    const GtkMessageType type = spec.kind == MessageDialogSpec::Kind::Error     ? GTK_MESSAGE_ERROR
                                : spec.kind == MessageDialogSpec::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                                : GTK_MESSAGE_INFO;
    // The message is shown as text, never as markup.
    GtkWidget* d = gtk_message_dialog_new(parent_window(app, parent), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                          spec.message.c_str());
    if (!spec.title.empty()) gtk_window_set_title(GTK_WINDOW(d), spec.title.c_str());
    // Both branches yield a temporary vector, kept alive by the reference; an empty list still
    // gets one button.
    const auto& buttons = spec.buttons.empty() ? std::vector<std::string>{"OK"} : spec.buttons;
    // The index doubles as the response id: with {"Yes", "No"}, pressing "No" makes the run return
    // 1.
    for (std::size_t i = 0; i < buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), static_cast<int>(i));
    const int r = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    // GTK's built-in responses, such as closing the window, are negative and so can't collide with
    // a button index.
    if (r < 0 || static_cast<std::size_t>(r) >= buttons.size()) return std::nullopt;
    return static_cast<std::size_t>(r);
  });
}

std::vector<std::string> file_dialog(App& app, const FileDialogSpec& spec, const std::string& parent) {
  return app.run_on_main([&]() -> std::vector<std::string> {
    const GtkFileChooserAction action = spec.mode == FileDialogSpec::Mode::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : spec.mode == FileDialogSpec::Mode::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* fc = gtk_file_chooser_native_new(spec.title.empty() ? nullptr : spec.title.c_str(),
                                                           parent_window(app, parent), action, nullptr, nullptr);
    GtkFileChooser* ch = GTK_FILE_CHOOSER(fc);
    // GTK doesn't allow multiple selection in save mode, so the flag is dropped there.
    gtk_file_chooser_set_select_multiple(ch, spec.multiple && spec.mode != FileDialogSpec::Mode::Save);
    gtk_file_chooser_set_do_overwrite_confirmation(ch, TRUE);
    if (!spec.default_path.empty()) {
      // A save path that isn't an existing folder is split: "/tmp/a.txt" opens "/tmp" with "a.txt"
      // as the suggested name.
      if (spec.mode == FileDialogSpec::Mode::Save && !g_file_test(spec.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        gchar* dir = g_path_get_dirname(spec.default_path.c_str());
        gchar* base = g_path_get_basename(spec.default_path.c_str());
        gtk_file_chooser_set_current_folder(ch, dir);
        gtk_file_chooser_set_current_name(ch, base);
        g_free(dir);
        g_free(base);
      } else {
        gtk_file_chooser_set_current_folder(ch, spec.default_path.c_str());
      }
    }
    for (const auto& [name, exts] : spec.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, name.c_str());
      // Extensions come without the dot, so "png" becomes "*.png".
      for (const auto& e : exts) gtk_file_filter_add_pattern(f, ("*." + e).c_str());
      gtk_file_chooser_add_filter(ch, f);
    }
    std::vector<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(fc)) == GTK_RESPONSE_ACCEPT) {
      // The caller owns both the list and its strings, so each string is freed once copied, then
      // the nodes.
      GSList* files = gtk_file_chooser_get_filenames(ch);
      for (GSList* it = files; it; it = it->next) {
        out.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
    }
    // The native chooser is a plain GObject, not a widget, so dropping our reference releases it.
    g_object_unref(fc);
    return out;
  });
}

}  // namespace wux::platform::gtk
