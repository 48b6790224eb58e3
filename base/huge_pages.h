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

// For room about to be written: the first `bytes` of `text`'s room past its end (its
// capacity bounds them) are faulted in with one call, not one fault a page, and advised as
// above. Where faults are dear (a virtual machine's shadowed page tables) that is most of
// what a fresh buffer of megabytes costs. Room that may stay unwritten is not asked for: it
// would be taken from the system all the same. Smaller room is left to fault as it goes.
void prefault(std::string& text, std::size_t bytes);
void prefault(std::u16string& text, std::size_t units);

}  // namespace wux
