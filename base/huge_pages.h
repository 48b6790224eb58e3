#pragma once
// Large buffers filled once from end to end fault in far fewer steps in huge pages, which
// is most of what filling a fresh one costs.
#include <cstddef>
#include <string>

namespace wux {

// Advises the kernel to back `text`'s whole capacity with huge pages once it holds at least
// `from` bytes. Advice only: where huge pages are off the buffer works as it is. Buffers this
// large are mapped on their own by the allocator, so the advice reaches no other memory.
void advise_huge_pages(std::string& text, std::size_t from = std::size_t{4} << 20);
// The same for 16-bit text; `from` counts bytes.
void advise_huge_pages(std::u16string& text, std::size_t from = std::size_t{4} << 20);

}  // namespace wux
