#pragma once
// The application builder: services in registration order, managed state, the shell's
// handlers; build() makes the backend's application from the context.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core.h"

namespace wux::platform {

using BackendFactory = std::function<std::unique_ptr<CoreApp>(std::shared_ptr<const Context>, std::vector<std::string>,
                                                              Folders, std::shared_ptr<Clock>, std::string)>;

class Builder {
 public:
  // Fails when the entropy source cannot give the invoke key.
  static Result<Builder> create();

  Builder& plugin(std::unique_ptr<Service> s);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.push_back([value](CoreApp& app) { app.manage<T>(value); });
    return *this;
  }
  Builder& invoke_handler(std::function<bool(CoreApp&, Invocation&)> h);
  Builder& on_menu_event(std::function<void(CoreApp&, const std::string&)> h);
  Builder& setup(std::function<Status(CoreApp&)> h);
  Builder& on_window_event(std::function<void(CoreApp&, const WindowRef&, const WindowEvent&)> h);
  Builder& on_run_event(std::function<void(CoreApp&, const RunEvent&)> h);
  // Overrides the folders (tests); otherwise the XDG folders of the identifier.
  Builder& folders(Folders f);
  Builder& clock(std::shared_ptr<Clock> c);
  // Runs on the application once it is made, after the managed state and handlers above and
  // before the services are initialised.
  Builder& configure(std::function<void(CoreApp&)> f);

  // Makes the application, initialises the services in order and creates the configured
  // windows (hidden ones stay hidden until shown).
  Result<std::unique_ptr<CoreApp>> build(std::shared_ptr<const Context> ctx, const BackendFactory& backend,
                                         std::vector<std::string> args);

  const std::string& invoke_key() const { return key_; }

 private:
  std::string key_;
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<std::function<void(CoreApp&)>> states_;
  Handlers handlers_;
  std::optional<Folders> folders_;
  std::shared_ptr<Clock> clock_;
  std::vector<std::function<void(CoreApp&)>> configure_;
};

// The executable's path as it was when the process started (recorded on the first call, which
// Builder::create makes). An update replaces the file at this path, so a restart starts the
// new one; /proc/self/exe would still name the replaced file.
const std::string& start_executable();

// After the loop ended: a restart starts the executable again with the same arguments.
[[noreturn]] void finish_process(int code, const std::vector<std::string>& args);

}  // namespace wux::platform
