/*
 * Cuts the name to at most 15 bytes without splitting a character, then applies it.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <string>

#include "base/utf8.h"

namespace wux {

void set_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, utf8::floor_boundary(name, 15)));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace wux
