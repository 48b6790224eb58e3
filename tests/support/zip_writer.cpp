/*
 * Builds ZIP archives in memory with libzip and edits the finished bytes: make_zip writes the
 * package, find_entry gives a record's offsets, and put_u16 or put_u32 overwrites a field there.
 * Failures in writing or finding throw std::runtime_error. The integer helpers copy in host byte
 * order, which matches ZIP's fields on a little-endian machine.
 */
#include "support/zip_writer.h"

#include <malloc.h>
#include <zip.h>

#include <cstring>
#include <stdexcept>

namespace wux::test {

std::string make_zip(const std::vector<ZipPart>& parts) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) throw std::runtime_error("zip_source_buffer_create");
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open_from_source");
  // zip_close drops the archive's reference to the source; this extra one keeps the written bytes
  // readable afterwards.
  zip_source_keep(src);
  for (const auto& p : parts) {
    std::string_view d = p.big.empty() ? std::string_view(p.data) : p.big;
    // The buffer is borrowed, not copied, and is read only in zip_close, so the parts must live
    // until then.
    zip_source_t* s = zip_source_buffer(za, d.data(), d.size(), 0);
    zip_int64_t idx = zip_file_add(za, p.name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), p.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(za) < 0) throw std::runtime_error("zip_close");
  zip_stat_t st;
  zip_source_open(src);
  zip_source_stat(src, &st);
  std::string out(static_cast<std::size_t>(st.size), '\0');
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

void keep_freed_memory() {
  static bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
  }();
  (void)done;
}

static std::uint32_t get_u32(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
static std::uint16_t get_u16(const std::string& b, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

void put_u16(std::string& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put_u32(std::string& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

EntryAt find_entry(const std::string& zip, std::string_view name) {
  // A central record has 46 fixed bytes, then the name; its length is at 28, the local header's
  // offset at 42.
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (get_u32(zip, at) != 0x02014b50) continue;
    std::size_t len = get_u16(zip, at + 28);
    if (zip.compare(at + 46, len, name) == 0 && len == name.size()) return {at, get_u32(zip, at + 42)};
  }
  throw std::runtime_error("entry not found");
}

// Gives the document part's XML, not a ZIP. The body goes in unescaped and may use the prefixes kW
// declares.
std::string docx_document(std::string_view body_inner) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document ";
  doc += kW;
  doc += "><w:body>";
  doc += body_inner;
  doc += "</w:body></w:document>";
  return doc;
}

}  // namespace wux::test
