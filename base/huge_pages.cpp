#include "base/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace wux {

namespace {
std::uintptr_t page_size() {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

void advise(const void* data, std::size_t bytes, std::size_t from) {
  if (bytes < from) return;
  const std::uintptr_t page = page_size();
  const auto a = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t b = (a + page - 1) & ~(page - 1), e = (a + bytes) & ~(page - 1);
  if (e > b) (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

// Below this the faults cost less than the call.
constexpr std::size_t kPrefaultFrom = std::size_t{1} << 20;

// The pages that hold [data, data + bytes): every one of them lies in the buffer's
// allocation, so the call reaches no memory that is not mapped.
void populate(const void* data, std::size_t bytes) {
  if (bytes < kPrefaultFrom) return;
  const std::uintptr_t page = page_size();
  const auto a = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t b = a & ~(page - 1), e = (a + bytes + page - 1) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
  // Advice too: a kernel without it refuses, and the pages fault as they are written.
  (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
#else
  (void)b, (void)e;
#endif
}
}  // namespace

void advise_huge_pages(std::string& text, std::size_t from) { advise(text.data(), text.capacity(), from); }

void advise_huge_pages(std::u16string& text, std::size_t from) {
  advise(text.data(), 2 * text.capacity(), from);
}

void prefault(std::string& text, std::size_t bytes) {
  advise_huge_pages(text);
  populate(text.data() + text.size(), std::min(bytes, text.capacity() - text.size()));
}

void prefault(std::u16string& text, std::size_t units) {
  advise_huge_pages(text);
  populate(text.data() + text.size(), 2 * std::min(units, text.capacity() - text.size()));
}

}  // namespace wux
