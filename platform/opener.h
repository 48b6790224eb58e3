#pragma once
// Opens URLs, files and folders the way the user would: with the desktop's opener
// (`xdg-open`), or with a named installed application. The program is started directly, never
// through a shell, in a session of its own with its standard streams on /dev/null,
// and never waited for.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wux::platform::opener {

struct Command {
  std::string program;
  std::vector<std::string> args;
};

// The command line that opens `target`: `xdg-open target`, or the command of the
// installed application (desktop entry) that `application` names, with the target.
// None when no installed application has that name. A target beginning with "-" is
// passed as "./-..." (the same path) so that no program can read it as an option.
std::optional<Command> command_for(std::string_view target, const std::optional<std::string>& application);

// Starts the command detached. Success means that the program was started; what it
// does afterwards is not seen, nor is an application that is not installed (nothing is
// started). The error is the system error text.
Status open(std::string_view target, const std::optional<std::string>& application);

// The program used when no application is named ("xdg-open"). Tests point it at a
// harmless program.
void set_default_program(std::string program);
std::string default_program();

// While recording, open() starts nothing: it keeps the command it would have run and
// succeeds. The headless process records, so that its tests see what a user would get.
void set_recording(bool on);
std::vector<Command> recorded();

}  // namespace wux::platform::opener
