/*
 * Finds the running program's folder through /proc, loads a shared library from there and looks up
 * one symbol in it.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include <fmt/format.h>

namespace wux::platform {

std::string executable_dir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating null, so the length comes from its result.
  std::string p(buf, static_cast<std::size_t>(n));
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

Result<void*> module_entry(std::string_view file, const char* symbol) {
  const std::string path = executable_dir() + "/" + std::string(file);
  // RTLD_NOW makes unresolved functions fail here, not at a later call.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return Err(fmt::format("cannot load {}: {}", file, ::dlerror()));
  void* entry = ::dlsym(lib, symbol);
  if (!entry) return Err(fmt::format("{} has no entry {}", file, symbol));
  return entry;
}

}  // namespace wux::platform
