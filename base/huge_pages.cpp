#include "base/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace wux {

void advise_huge_pages(std::string& text, std::size_t from) {
  if (text.capacity() < from) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto a = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t b = (a + page - 1) & ~(page - 1), e = (a + text.capacity()) & ~(page - 1);
  if (e > b) (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

}  // namespace wux
