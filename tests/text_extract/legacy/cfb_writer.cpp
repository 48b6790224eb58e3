/*
 * Builds a compound file in memory, going once from a tree of entries to 512-byte sectors. The put
 * functions overwrite bytes in little-endian order, and the add functions grow the string and
 * write through them. write_cfb flattens the tree into directory slots, divides stream data
 * between 64-byte mini sectors and regular sectors, and passes each payload to alloc, which
 * extends the FAT and the sector list in step. The directory is allocated after the streams
 * because it records where they start, and the FAT comes later still because its size depends on
 * how many sectors precede it.
 */
#include "text_extract/legacy/cfb_writer.h"

namespace wux::test {

// The two bytes at `at` must already exist, since this overwrites and does not grow the string.
// 0x1234 is stored as 34 12.
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
void add16(std::string& b, std::uint16_t v) {
  b.append(2, '\0');
  put16(b, b.size() - 2, v);
}
void add32(std::string& b, std::uint32_t v) {
  b.append(4, '\0');
  put32(b, b.size() - 4, v);
}

namespace {

constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD, kNone = 0xFFFFFFFF;

// A directory slot whose index in the vector is its entry number on disk. It borrows the entry, so
// the caller's tree must outlive it.
struct Flat {
  const CfbEntry* e;
  std::uint32_t left = kNone, right = kNone, child = kNone;
  std::uint32_t start = kEnd;
  std::uint64_t size = 0;
};

// Siblings are chained through `right` alone and a storage's children are numbered before its next
// sibling. Slots are reached by index because push_back may move the vector. Root entries A, B{C},
// D become 1, 2, 3 and 4, with 1.right = 2, 2.child = 3 and 2.right = 4.
void flatten(const std::vector<CfbEntry>& kids, std::vector<Flat>& out, std::uint32_t parent) {
  std::uint32_t prev = kNone;
  for (const auto& k : kids) {
    const auto id = static_cast<std::uint32_t>(out.size());
    out.push_back(Flat{&k});
    if (prev == kNone) out[parent].child = id;
    else out[prev].right = id;
    prev = id;
    if (k.storage) flatten(k.children, out, id);
  }
}

}  // namespace

std::string write_cfb(const std::vector<CfbEntry>& root_children) {
  static const CfbEntry root_entry{"Root Entry", "", true, {}};
  std::vector<Flat> flat{Flat{&root_entry}};
  flatten(root_children, flat, 0);

  std::string mini;
  std::vector<std::uint32_t> minifat;
  std::vector<std::string> big;  // regular-sector payloads, in allocation order
  std::vector<std::size_t> big_owner;
  for (std::size_t i = 1; i < flat.size(); ++i) {
    const auto& e = *flat[i].e;
    if (e.storage) continue;
    flat[i].size = e.data.size();
    if (e.data.empty()) continue;
    // The limit must agree with the 4096 written at header offset 0x38: 4095 bytes go to the mini
    // stream, 4096 to regular sectors.
    if (e.data.size() < 4096) {
      const auto first = static_cast<std::uint32_t>(mini.size() / 64);
      std::string d = e.data;
      d.resize((d.size() + 63) / 64 * 64, '\0');
      const std::size_t n = d.size() / 64;
      for (std::size_t k = 0; k < n; ++k) minifat.push_back(k + 1 < n ? first + static_cast<std::uint32_t>(k) + 1 : kEnd);
      mini += d;
      flat[i].start = first;
    } else {
      big.push_back(e.data);
      big_owner.push_back(i);
    }
  }
  std::string minifat_bytes;
  for (auto v : minifat) add32(minifat_bytes, v);

  std::vector<std::string> blobs;  // each padded to sectors, allocated in order
  std::vector<std::uint32_t> starts;
  std::uint32_t next = 0;
  std::vector<std::uint32_t> fat;
  // The next free sector number always equals fat.size(), so chain links can be computed before
  // they are pushed. 5000 bytes take 10 sectors: nine links to the following sector, then kEnd.
  // Empty data takes no sector and yields kEnd.
  auto alloc = [&](std::string data) -> std::uint32_t {
    if (data.empty()) return kEnd;
    data.resize((data.size() + 511) / 512 * 512, '\0');
    const std::uint32_t first = next;
    const std::uint32_t n = static_cast<std::uint32_t>(data.size() / 512);
    for (std::uint32_t k = 0; k < n; ++k) fat.push_back(k + 1 < n ? first + k + 1 : kEnd);
    next += n;
    blobs.push_back(std::move(data));
    return first;
  };
  // Large streams come first, so the first of them starts at sector 0. The root entry's start and
  // size describe the mini stream, hence both must be set before the directory is serialized.
  for (std::size_t k = 0; k < big.size(); ++k) flat[big_owner[k]].start = alloc(big[k]);
  flat[0].start = alloc(mini);
  flat[0].size = mini.size();
  const std::uint32_t minifat_start = alloc(minifat_bytes);

  std::string dir;
  for (const auto& f : flat) {
    std::string e(128, '\0');
    const std::string& name = f.e->name;
    // The 64-byte name field holds 31 characters and a terminator. The length at 0x40 is in bytes
    // and counts the terminator, so "Small" gives 12.
    for (std::size_t c = 0; c < name.size() && c < 31; ++c) put16(e, 2 * c, static_cast<unsigned char>(name[c]));
    put16(e, 0x40, static_cast<std::uint16_t>((std::min<std::size_t>(name.size(), 31) + 1) * 2));
    e[0x42] = static_cast<char>(&f == &flat[0] ? 5 : f.e->storage ? 1 : 2);
    e[0x43] = 1;
    put32(e, 0x44, f.left);
    put32(e, 0x48, f.right);
    put32(e, 0x4C, f.child);
    put32(e, 0x74, f.start);
    put32(e, 0x78, static_cast<std::uint32_t>(f.size));
    dir += e;
  }
  const std::uint32_t dir_start = alloc(dir);

  // FAT sectors go last, then the DIFAT sectors that list the FAT sectors past the
  // header's 109; each FAT sector covers 128 sectors, its own and the DIFAT's included.
  std::uint32_t fat_sectors = 0, difat_sectors = 0;
  // FAT and DIFAT sectors need FAT entries themselves, so the counts are repeated until they
  // settle. With next = 128 the passes give 1, then 2 because 129 sectors no longer fit, then 2
  // again.
  for (;;) {
    const std::uint32_t f = (next + fat_sectors + difat_sectors + 127) / 128;
    const std::uint32_t d = f > 109 ? (f - 109 + 126) / 127 : 0;
    if (f == fat_sectors && d == difat_sectors) break;
    fat_sectors = f;
    difat_sectors = d;
  }
  const std::uint32_t fat_start = next, difat_start = next + fat_sectors;
  for (std::uint32_t k = 0; k < fat_sectors; ++k) fat.push_back(kFatSect);
  for (std::uint32_t k = 0; k < difat_sectors; ++k) fat.push_back(0xFFFFFFFC);
  fat.resize(fat_sectors * 128, kFree);
  std::string out(512, '\0');
  const std::string sig = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  out.replace(0, 8, sig);
  put16(out, 0x18, 0x003E);
  put16(out, 0x1A, 0x0003);
  put16(out, 0x1C, 0xFFFE);
  put16(out, 0x1E, 9);
  put16(out, 0x20, 6);
  put32(out, 0x2C, fat_sectors);
  put32(out, 0x30, dir_start);
  put32(out, 0x38, 4096);
  put32(out, 0x3C, minifat_start);
  put32(out, 0x40, minifat.empty() ? 0 : static_cast<std::uint32_t>((minifat_bytes.size() + 511) / 512));
  put32(out, 0x44, difat_sectors ? difat_start : kEnd);
  put32(out, 0x48, difat_sectors);
  for (std::uint32_t k = 0; k < 109; ++k) put32(out, 0x4C + 4 * k, k < fat_sectors ? fat_start + k : kFree);
  for (const auto& b : blobs) out += b;
  std::string fat_bytes;
  for (auto v : fat) add32(fat_bytes, v);
  out += fat_bytes;
  for (std::uint32_t d = 0; d < difat_sectors; ++d) {
    // The last of the 128 slots is the link to the next DIFAT sector, leaving 127 for FAT sectors.
    // The first DIFAT sector therefore lists FAT sectors 109 to 235.
    for (std::uint32_t k = 0; k < 127; ++k) {
      const std::uint32_t i = 109 + d * 127 + k;
      add32(out, i < fat_sectors ? fat_start + i : kFree);
    }
    add32(out, d + 1 < difat_sectors ? difat_start + d + 1 : kEnd);
  }
  return out;
}

}  // namespace wux::test
