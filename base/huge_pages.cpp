#include "base/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace wux {

namespace {
void advise(const void* data, std::size_t bytes, std::size_t from) {
  if (bytes < from) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto a = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t b = (a + page - 1) & ~(page - 1), e = (a + bytes) & ~(page - 1);
  if (e > b) (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}
}  // namespace

void advise_huge_pages(std::string& text, std::size_t from) { advise(text.data(), text.capacity(), from); }

void advise_huge_pages(std::u16string& text, std::size_t from) {
  advise(text.data(), 2 * text.capacity(), from);
}

}  // namespace wux
