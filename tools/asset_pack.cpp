// asset_pack: turns a front-end folder into an embedded asset table.
//
//   asset_pack --name NAME --out-cpp FILE.cpp --out-bin FILE.bin [--quality Q] FOLDER
//
// Every regular file below FOLDER becomes one entry keyed "/" + its relative path ("/" as the
// separator). Contents are Brotli-compressed; identical contents are compressed and stored once.
// The compressed blocks go, one after another, into FILE.bin, which the generated FILE.cpp pulls
// in with the assembler's `.incbin` (so 30 MB of assets cost the compiler nothing); FILE.cpp
// holds the sorted entries and a hash index, and defines
// `const wux::context::AssetTable& wux::context::generated::NAME()`.
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "context/asset_table.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::size_t block = 0;
};

struct Block {
  std::string raw;
  std::string packed;
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "asset_pack: " << what << "\n";
  std::exit(1);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_atomically(const fs::path& p, const std::string& bytes) {
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) fail("cannot rename " + tmp.string() + ": " + ec.message());
}

std::string compress(const std::string& raw, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &n,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    fail("brotli compression failed");
  out.resize(n);
  return out;
}

// A C++ string literal of arbitrary bytes; octal escapes have a fixed length, so a following
// digit never joins them.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool valid_name(const std::string& n) {
  if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, out_cpp, out_bin, folder;
  int quality = BROTLI_MAX_QUALITY;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--name") name = value();
    else if (a == "--out-cpp") out_cpp = value();
    else if (a == "--out-bin") out_bin = value();
    else if (a == "--quality") quality = std::atoi(value().c_str());
    else if (!a.empty() && a[0] == '-') fail("unknown option " + a);
    else folder = a;
  }
  if (!valid_name(name) || out_cpp.empty() || out_bin.empty() || folder.empty())
    fail("usage: asset_pack --name NAME --out-cpp FILE.cpp --out-bin FILE.bin [--quality Q] FOLDER");
  if (quality < BROTLI_MIN_QUALITY || quality > BROTLI_MAX_QUALITY) fail("quality must be 0..11");
  const fs::path root = fs::absolute(folder);
  if (!fs::is_directory(root)) fail(root.string() + " is not a folder");

  // Files, sorted by key; identical contents share one block.
  std::vector<File> files;
  std::vector<Block> blocks;
  std::unordered_map<std::string, std::size_t> by_content;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) paths.push_back(it->path());
  std::vector<std::pair<std::string, fs::path>> keyed;
  for (const auto& p : paths) keyed.emplace_back("/" + fs::relative(p, root).generic_string(), p);
  std::sort(keyed.begin(), keyed.end());
  for (const auto& [key, p] : keyed) {
    std::string raw = read_all(p);
    auto [it, fresh] = by_content.try_emplace(raw, blocks.size());
    if (fresh) blocks.push_back(Block{std::move(raw), {}});
    files.push_back(File{key, it->second});
  }
  if (files.size() >= 0xFFFFFFFFu) fail("too many files");

  // Compress the blocks on every core, largest first.
  std::vector<std::size_t> order(blocks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return blocks[a].raw.size() > blocks[b].raw.size(); });
  std::atomic<std::size_t> next{0};
  const unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < order.size();) {
        Block& b = blocks[order[k]];
        b.packed = compress(b.raw, quality);
        std::string().swap(b.raw);
      }
    });
  for (auto& t : pool) t.join();

  std::string blob;
  std::vector<std::uint64_t> offsets(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    offsets[i] = blob.size();
    blob += blocks[i].packed;
  }

  // The hash index: twice as many slots as keys, a power of two, linear probing.
  std::size_t slot_count = 1;
  while (slot_count < files.size() * 2) slot_count <<= 1;
  std::vector<std::uint32_t> slots(slot_count, 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::size_t s = wux::context::asset_key_hash(files[i].key) & (slot_count - 1);
    while (slots[s]) s = (s + 1) & (slot_count - 1);
    slots[s] = static_cast<std::uint32_t>(i + 1);
  }

  const std::string sym = "wux_asset_blob_" + name;
  const fs::path bin_abs = fs::absolute(out_bin);
  std::ostringstream c;
  c << "// Generated by tools/asset_pack from " << literal(root.filename().string()) << "; do not edit.\n"
    << "#include \"context/asset_table.h\"\n\n"
    << "__asm__(\".section .rodata." << sym << ",\\\"a\\\",@progbits\\n\"\n"
    << "        \".balign 16\\n\"\n"
    << "        \".hidden " << sym << "\\n\"\n"
    << "        \".globl " << sym << "\\n\"\n"
    << "        \"" << sym << ":\\n\"\n";
  if (!blob.empty()) {
    const std::string p = bin_abs.string();
    if (p.find_first_of("\"\\\n") != std::string::npos) fail("the output path may not hold quotes or backslashes");
    c << "        \".incbin \\\"" << p << "\\\"\\n\"\n";
  }
  c << "        \".byte 0\\n\"\n"
    << "        \".previous\\n\");\n"
    << "extern \"C\" const unsigned char " << sym << "[];\n\n"
    << "namespace wux::context::generated {\nnamespace {\n\n"
    << "constexpr AssetEntry kEntries[] = {\n";
  for (const auto& f : files)
    c << "    {std::string_view(" << literal(f.key) << ", " << f.key.size() << "), " << offsets[f.block] << "u, "
      << blocks[f.block].packed.size() << "u},\n";
  if (files.empty()) c << "    {std::string_view(), 0u, 0u},\n";
  c << "};\n\nconstexpr std::uint32_t kSlots[] = {";
  for (std::size_t i = 0; i < slots.size(); ++i) c << (i % 16 ? " " : "\n    ") << slots[i] << "u,";
  c << "\n};\n\n}  // namespace\n\n"
    << "const AssetTable& " << name << "() {\n"
    << "  static const AssetTable table{" << sym << ", " << blob.size() << "u, kEntries, " << files.size()
    << "u, kSlots, " << slot_count << "u};\n"
    << "  return table;\n}\n\n}  // namespace wux::context::generated\n";

  write_atomically(out_bin, blob);
  write_atomically(out_cpp, c.str());
  std::size_t counted = 0;
  for (const auto& f : files) counted += blocks[f.block].packed.size();
  std::cout << "asset_pack: " << name << ": " << files.size() << " entries, " << blocks.size() << " blocks, "
            << blob.size() << " bytes stored (" << counted << " counted per entry)\n";
  return 0;
}
