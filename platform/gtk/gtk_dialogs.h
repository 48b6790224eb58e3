#pragma once
// Dialogs through GTK, for the dialog service on the desktop backend. Each runs modally on
// the main thread (callers on other threads wait for it) over the window of `parent`.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.h"

namespace wux::platform::gtk {

struct MessageDialogSpec {
  enum class Kind { Info, Warning, Error } kind = Kind::Info;
  std::string title;
  std::string message;
  std::vector<std::string> buttons{"OK"};  // left to right
};
// The index of the button pressed, or nullopt when the dialog was dismissed.
std::optional<std::size_t> message_dialog(App& app, const MessageDialogSpec& spec, const std::string& parent = "main");

struct FileDialogSpec {
  enum class Mode { Open, Save, Folder } mode = Mode::Open;
  std::string title;
  bool multiple = false;
  std::string default_path;  // a folder, or for Save a file path
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions without "."
};
// The chosen paths; empty when cancelled.
std::vector<std::string> file_dialog(App& app, const FileDialogSpec& spec, const std::string& parent = "main");

}  // namespace wux::platform::gtk
