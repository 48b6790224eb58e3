#pragma once
#include <string_view>

namespace wux {

// Names the calling thread. Linux allows 15 bytes, so longer names are cut to fit;
// naming never fails the caller.
void set_thread_name(std::string_view name);

}  // namespace wux
