#pragma once
// A small compound-file writer for tests: 512-byte sectors, a mini stream for small
// streams, storages with their own children, FAT sectors past the header's 109 listed in
// DIFAT sectors.
#include <cstdint>
#include <string>
#include <vector>

namespace wux::test {

struct CfbEntry {
  std::string name;
  std::string data;
  bool storage = false;
  std::vector<CfbEntry> children;
};

std::string write_cfb(const std::vector<CfbEntry>& root_children);

void put16(std::string& b, std::size_t at, std::uint16_t v);
void put32(std::string& b, std::size_t at, std::uint32_t v);
void add16(std::string& b, std::uint16_t v);
void add32(std::string& b, std::uint32_t v);

}  // namespace wux::test
