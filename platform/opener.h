#pragma once
// Opens URLs, files and folders the way the user would: with the desktop's opener
// (`xdg-open`), or with a named installed application. The program is started directly, never
// through a shell, in a session of its own with its standard streams on /dev/null,
// and never waited for.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wux::platform::opener {

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::string startup_id;  // DESKTOP_STARTUP_ID of the started program; empty: none
};

// The command line that opens `target`: `xdg-open target`, or the command of the
// installed application (desktop entry) that `application` names, with the target.
// None when no installed application has that name. A target beginning with "-" is
// passed as "./-..." (the same path) so that no program can read it as an option.
std::optional<Command> command_for(std::string_view target, const std::optional<std::string>& application);

// Called once when the started program ends unsuccessfully (a non-zero status, or a
// signal), with a text that says so; on a thread of the opener's own, never the caller's.
using FailureReport = std::function<void(const std::string& error)>;

// Starts the command detached. Success means that the program was started; an
// application that is not installed is not seen (nothing is started). The error is the
// system error text. With `on_failure`, the program's end is watched without waiting for
// it, so a desktop opener that starts but fails (no browser, say) is reported too.
// A non-empty `startup_id` is the activation of the user's action that asked for it (a
// click's startup-notification id), handed to the program as DESKTOP_STARTUP_ID so that its
// window comes to the front.
Status open(std::string_view target, const std::optional<std::string>& application,
            FailureReport on_failure = nullptr, const std::string& startup_id = "");

// How a program ended, as `on_failure` tells it: "xdg-open exited with status 3".
std::string failure_text(const std::string& program, int wait_status);

// The program used when no application is named ("xdg-open"). Tests point it at a
// harmless program.
void set_default_program(std::string program);
std::string default_program();

// While recording, open() starts nothing: it keeps the command it would have run and
// succeeds. The headless process records, so that its tests see what a user would get.
void set_recording(bool on);
std::vector<Command> recorded();
// While recording: the exit status the recorded programs end with from now on (0, the
// default, is success); a non-zero one is reported as a started program's would be.
void set_recorded_exit(int code);

}  // namespace wux::platform::opener
