/*
 * Tests the compound-file reader on files from write_cfb and on bytes laid out by hand. Valid
 * files show that streams are found and read, while damaged ones are made by patching header or
 * directory fields at fixed offsets of a valid image. The damaged cases pin either the exact
 * refusal or a bound on how much is read, so that loops in sector chains, DIFAT entries and
 * sibling links come to an end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "src/text_extract/legacy_doc/compound_file.h"
#include "text_extract/legacy/cfb_writer.h"

namespace wux::text_extract::compound_file {
namespace {

using test::CfbEntry;
using test::put16;
using test::put32;
using test::write_cfb;

// Bytes pass through unsigned char so that values from 0x80 up are not sign-extended, and the top
// byte is widened before its shift to keep it out of the sign bit of int.
std::uint32_t get32(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8) |
         (static_cast<unsigned char>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// The 9-byte stream lies in the mini stream and the 5000-byte one in regular sectors, so both read
// paths run. Lookup ignores case but needs the whole name, and it does not descend into storages.
TEST(CompoundFile, ListsRootStreamsAndReadsBothKinds) {
  const std::string big(5000, 'B');
  const std::string file = write_cfb({{"Small", "tiny data"},
                                      {"Big", big},
                                      {"Sub", "", true, {{"WordDocument", "inner"}}}});
  auto cf = CompoundFile::open(file);
  ASSERT_TRUE(cf) << cf.error();
  ASSERT_EQ(cf->streams.size(), 2u);
  EXPECT_EQ(cf->streams[0].name, "Small");
  EXPECT_EQ(cf->streams[1].name, "Big");
  EXPECT_EQ(read_stream(*cf, *cf->find("small")), "tiny data");
  EXPECT_EQ(read_stream(*cf, *cf->find("BIG")), big);
  EXPECT_EQ(cf->find("WordDocument"), nullptr);  // inside a sub-storage
  EXPECT_EQ(cf->find("Smal"), nullptr);
}

// Each case makes one change to the same valid file, so the message expected can be traced to that
// change.
TEST(CompoundFile, OpenRefusals) {
  const std::string good = write_cfb({{"A", "x"}});
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  std::vector<Case> cases;
  // One byte less than the 512-byte header.
  cases.push_back({"short", good.substr(0, 511), "not an OLE compound file"});
  std::string bad_sig = good;
  bad_sig[7] = 0;
  cases.push_back({"signature", bad_sig, "not an OLE compound file"});
  for (std::uint16_t shift : {6, 17}) {
    std::string b = good;
    put16(b, 0x1E, shift);
    cases.push_back({"shift" + std::to_string(shift), b, "invalid sector size"});
  }
  for (std::uint16_t mini : {1, 10}) {
    std::string b = good;
    put16(b, 0x20, mini);
    cases.push_back({"mini" + std::to_string(mini), b, "invalid sector size"});
  }
  // The header is intact, but its directory start names a sector that is no longer there.
  std::string header_only = good.substr(0, 512);
  cases.push_back({"one slot", header_only, "missing directory"});
  for (const auto& c : cases) {
    auto cf = CompoundFile::open(c.bytes);
    ASSERT_FALSE(cf) << c.name;
    EXPECT_EQ(cf.error(), c.want) << c.name;
  }
  // Shift 7 for both sizes must pass the size check. Later steps may still fail because the file
  // is laid out in 512-byte sectors, so just the one message is ruled out.
  std::string seven = good;
  put16(seven, 0x1E, 7);
  put16(seven, 0x20, 7);
  auto cf = CompoundFile::open(seven);
  EXPECT_TRUE(cf || cf.error() != "invalid sector size");
}

// The file holds a header and four sectors: mini stream, mini FAT, directory and FAT. A chain that
// never ends is cut after four sectors, 2048 bytes, and a size given by the caller cuts it at that
// byte, not at a sector edge.
TEST(CompoundFile, LoopingChainStopsAfterEverySlot) {
  const std::string file = write_cfb({{"A", "x"}});
  auto cf = CompoundFile::open(file);
  ASSERT_TRUE(cf);
  CompoundFile looped = *cf;
  looped.fat.assign(looped.fat.size(), 0);  // sector 0 -> 0 -> 0 ...
  const std::size_t slots = file.size() / 512;
  EXPECT_EQ(looped.read_chain(0, std::nullopt).size(), (slots - 1) * 512);
  EXPECT_EQ(looped.read_chain(0, 700).size(), 700u);
}

TEST(CompoundFile, DifatEntryBeyondTheFileEndsTheFat) {
  std::string file = write_cfb({{"A", std::string(5000, 'a')}});
  // Move the only FAT sector behind a bogus first entry: the FAT is then empty and
  // every chain stops after its first sector.
  const std::uint32_t fat0 = get32(file, 0x4C);
  // The real FAT sector still follows in the second slot, so an empty FAT shows that reading stops
  // at the bad entry and does not skip it. Opening succeeds because the two directory entries fit
  // in one sector.
  put32(file, 0x4C, 0x00FFFFFF);
  put32(file, 0x50, fat0);
  auto cf = CompoundFile::open(file);
  ASSERT_TRUE(cf) << cf.error();
  EXPECT_TRUE(cf->fat.empty());
}

// Taken at face value, 109 header slots would give 109 * 128 = 13952 FAT entries for a file of 13
// slots. Refusing the file is accepted too; if it opens, the FAT must stay within the bound.
TEST(CompoundFile, HostileDifatChainCannotGrowTheFatBeyondTheFile) {
  std::string file = write_cfb({{"A", std::string(5000, 'a')}});
  // Header DIFAT all pointing at sector 0, and a DIFAT chain that loops on sector 0.
  for (int i = 0; i < 109; ++i) put32(file, 0x4C + 4 * i, 0);
  put32(file, 0x44, 0);
  auto cf = CompoundFile::open(file);
  if (cf) {
    EXPECT_LE(cf->fat.size(), file.size() / 512 + 128);
  }
}

TEST(CompoundFile, SelfSiblingIsVisitedOnce) {
  std::string dir(3 * 128, '\0');
  auto entry = [&](std::size_t i, const char* name, std::uint8_t type, std::uint32_t left, std::uint32_t right) {
    for (std::size_t c = 0; name[c]; ++c) put16(dir, i * 128 + 2 * c, static_cast<unsigned char>(name[c]));
    put16(dir, i * 128 + 0x40, static_cast<std::uint16_t>(2 * (std::strlen(name) + 1)));
    dir[i * 128 + 0x42] = static_cast<char>(type);
    put32(dir, i * 128 + 0x44, left);
    put32(dir, i * 128 + 0x48, right);
    put32(dir, i * 128 + 0x78, 77);
    put32(dir, i * 128 + 0x7C, 1);  // high half of the size is ignored
  };
  entry(0, "Root Entry", 5, kNoStream, kNoStream);
  // "One" names itself as its left sibling and "Two" as its right. A walk without a visited check
  // would never leave slot 1.
  entry(1, "One", 2, 1, 2);
  entry(2, "Two", 2, kNoStream, kNoStream);
  std::vector<std::string_view> entries;
  for (int i = 0; i < 3; ++i) entries.push_back(std::string_view(dir).substr(i * 128, 128));
  const auto kids = root_children(entries, 1);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].name, "One");
  EXPECT_EQ(kids[1].name, "Two");
  EXPECT_EQ(kids[1].size, 77u);
}

TEST(CompoundFile, HelpersAndLargeSectors) {
  EXPECT_FALSE(u32_at("abc", 0));
  EXPECT_EQ(*u32_at(std::string("\x01\x02\x03\x04", 4), 0), 0x04030201u);
  // Nine bytes hold two whole values, and the odd byte at the end is dropped.
  EXPECT_EQ(to_u32s(std::string("\x01\0\0\0\x02\0\0\0\x03", 9)).size(), 2u);
  EXPECT_FALSE(u64_at(std::string(100, '\0')));

  // 4096-byte sectors: sector 0 starts at 4096; the DIFAT is still at 0x4C.
  std::string f(4096 * 4, '\0');
  f.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put16(f, 0x1E, 12);
  put16(f, 0x20, 6);
  put32(f, 0x30, 1);           // directory in sector 1
  put32(f, 0x3C, 0xFFFFFFFE);  // no mini FAT
  put32(f, 0x44, 0xFFFFFFFE);
  for (int i = 0; i < 109; ++i) put32(f, 0x4C + 4 * i, 0xFFFFFFFF);
  put32(f, 0x4C, 0);  // FAT in sector 0
  const std::size_t fat = 4096, dir = 8192;
  // Entry 0 marks the FAT's own sector, and entries 1 and 2 end the one-sector chains of the
  // directory and the stream.
  put32(f, fat + 0, 0xFFFFFFFD);
  put32(f, fat + 4, 0xFFFFFFFE);
  put32(f, fat + 8, 0xFFFFFFFE);
  put16(f, dir, 'R');
  put16(f, dir + 0x40, 4);
  f[dir + 0x42] = 5;
  put32(f, dir + 0x4C, 1);
  put32(f, dir + 0x74, 0xFFFFFFFE);
  put16(f, dir + 128, 'S');
  put16(f, dir + 128 + 0x40, 4);
  f[dir + 128 + 0x42] = 2;
  put32(f, dir + 128 + 0x44, kNoStream);
  put32(f, dir + 128 + 0x48, kNoStream);
  put32(f, dir + 128 + 0x74, 2);
  // A size of 5000 keeps the stream out of the mini stream, which this file does not have.
  put32(f, dir + 128 + 0x78, 5000);
  // Sector s starts at (s + 1) * 4096, because the header fills a whole sector here. The stream's
  // sector 2 is thus at 3 * 4096.
  f.replace(3 * 4096, 5, "hello");
  auto cf = CompoundFile::open(f);
  ASSERT_TRUE(cf) << cf.error();
  EXPECT_EQ(cf->sector_size, 4096u);
  ASSERT_NE(cf->find("s"), nullptr);
  EXPECT_EQ(read_stream(*cf, *cf->find("S")).substr(0, 5), "hello");
}

}  // namespace
}  // namespace wux::text_extract::compound_file
