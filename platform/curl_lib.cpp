// The loader itself names the library's symbols, not the calls through it.
#define WUX_CURL_LIB_LOADER
#include "platform/curl_lib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace wux::platform::curl_lib {
namespace {

// The library the build's headers describe: its soname's version is that of the ABI.
constexpr const char* kLibrary = "libcurl.so.4";

[[noreturn]] void missing(const char* what) {
  std::fprintf(stderr, "the HTTP client cannot load %s: %s\n", what, ::dlerror());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

const Api& api() {
  static const Api a = [] {
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) missing(kLibrary);
    Api out{};
#define WUX_CURL_LOAD(name)                                                                    \
  out.name = reinterpret_cast<decltype(out.name)>(::dlsym(lib, #name));                        \
  if (!out.name) missing(#name);
    WUX_CURL_FUNCTIONS(WUX_CURL_LOAD)
#undef WUX_CURL_LOAD
    return out;
  }();
  return a;
}

}  // namespace wux::platform::curl_lib
