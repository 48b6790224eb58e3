#pragma once
// The tests' ZIP writer (also for the benchmarks and fuzz targets): packages written by
// libzip, an archive writer independent of our reader, plus small byte patches for the
// faults a writer will not produce.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wux::test {

struct ZipPart {
  std::string name;
  std::string data;
  bool store = false;  // stored instead of deflated
  std::string_view big = {};  // used instead of `data` when set: large contents shared, not copied
};

// Large parts are read many times by the tests; keeping freed memory in the heap spares the
// page faults of fresh mappings. Called once by the tests that read parts of many MiB.
void keep_freed_memory();

// The parts in their order; a later part of an earlier part's name takes its place.
std::string make_zip(const std::vector<ZipPart>& parts);

// Offsets of the named entry's central-directory record and local header (first match).
struct EntryAt {
  std::size_t central = 0;
  std::size_t local = 0;
};
EntryAt find_entry(const std::string& zip, std::string_view name);

void put_u16(std::string& b, std::size_t at, std::uint16_t v);
void put_u32(std::string& b, std::size_t at, std::uint32_t v);

// A minimal Word package around a body's inner XML (inside w:body).
std::string docx_document(std::string_view body_inner);

inline constexpr std::string_view kW =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

}  // namespace wux::test
