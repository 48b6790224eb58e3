/*
 * Builds the bytes of a BIFF8 workbook stream for tests. The cell functions return finished
 * records, which a test places in a sheet's record list; write_biff8 then joins the workbook-wide
 * records and one substream per sheet. Every record passes through biff_record, and text is stored
 * as one byte per character behind a zero flags byte. Sheet offsets are filled in last, since they
 * are known only once the substreams are appended. The result is the bare stream, with no compound
 * file around it.
 */
#include "text_extract/legacy/biff8_writer.h"

#include <bit>
#include <cstring>

#include "text_extract/legacy/cfb_writer.h"

namespace wux::test {

// The length field has 16 bits and counts the body without the four header bytes. Nothing is split
// here, so the caller must keep the body within what one record may hold.
std::string biff_record(std::uint16_t type, const std::string& body) {
  std::string r;
  add16(r, type);
  add16(r, static_cast<std::uint16_t>(body.size()));
  return r + body;
}

namespace {
std::string cell_head(std::uint16_t row, std::uint16_t col, std::uint16_t xf) {
  std::string b;
  add16(b, row);
  add16(b, col);
  add16(b, xf);
  return b;
}
// The low half goes first: 1.0 has the bits 0x3FF0000000000000 and is written as 0 and then
// 0x3FF00000.
void add_f64(std::string& b, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  add32(b, static_cast<std::uint32_t>(bits));
  add32(b, static_cast<std::uint32_t>(bits >> 32));
}
std::string bof(std::uint16_t dt) {
  std::string b;
  add16(b, 0x0600);
  add16(b, dt);
  b.append(12, '\0');
  return biff_record(0x0809, b);
}
}  // namespace

// The xf argument is a position in the book's xf_formats, counted from zero; through it the cell
// gets its number format.
std::string xls_number(std::uint16_t row, std::uint16_t col, double v, std::uint16_t xf) {
  std::string b = cell_head(row, col, xf);
  add_f64(b, v);
  return biff_record(0x0203, b);
}
// The value comes already encoded and is stored unchanged. The integer 5, for example, is (5 << 2)
// | 2 = 0x16.
std::string xls_rk(std::uint16_t row, std::uint16_t col, std::uint32_t rk, std::uint16_t xf) {
  std::string b = cell_head(row, col, xf);
  add32(b, rk);
  return biff_record(0x027E, b);
}
// The index counts from zero in the book's strings and is not checked against them.
std::string xls_label_sst(std::uint16_t row, std::uint16_t col, std::uint32_t index) {
  std::string b = cell_head(row, col, 0);
  add32(b, index);
  return biff_record(0x00FD, b);
}
std::string xls_label(std::uint16_t row, std::uint16_t col, const std::string& latin1) {
  std::string b = cell_head(row, col, 0);
  add16(b, static_cast<std::uint16_t>(latin1.size()));
  b.push_back('\0');
  b += latin1;
  return biff_record(0x0204, b);
}
std::string xls_bool(std::uint16_t row, std::uint16_t col, bool v) {
  std::string b = cell_head(row, col, 0);
  b.push_back(v ? 1 : 0);
  b.push_back(0);
  return biff_record(0x0205, b);
}
// Shares its record type with xls_bool; the last byte, 1 here and 0 there, tells an error code
// from a truth value.
std::string xls_error(std::uint16_t row, std::uint16_t col, std::uint8_t code) {
  std::string b = cell_head(row, col, 0);
  b.push_back(static_cast<char>(code));
  b.push_back(1);
  return biff_record(0x0205, b);
}
std::string xls_formula_string(std::uint16_t row, std::uint16_t col, const std::string& result) {
  std::string b = cell_head(row, col, 0);
  // The closing FF FF says that the result is not a number, and the leading zero that it is a
  // string, held in the record that follows. The two records must therefore stay adjacent and are
  // returned as one piece. The explicit length keeps the literal's zero bytes.
  b += std::string("\0\0\0\0\0\0\xFF\xFF", 8);
  add16(b, 0);
  add32(b, 0);
  add16(b, 0);  // empty formula
  std::string s;
  add16(s, static_cast<std::uint16_t>(result.size()));
  s.push_back('\0');
  s += result;
  return biff_record(0x0006, b) + biff_record(0x0207, s);
}

std::string write_biff8(const XlsBook& book) {
  std::string g = bof(0x0005);
  // Only the record is added: the rest of the stream is still written in plain form.
  if (book.filepass) g += biff_record(0x002F, std::string(6, '\0'));
  if (book.date1904) {
    std::string b;
    add16(b, 1);
    g += biff_record(0x0022, b);
  }
  for (const auto& [id, code] : book.formats) {
    std::string b;
    add16(b, id);
    add16(b, static_cast<std::uint16_t>(code.size()));
    b.push_back('\0');
    b += code;
    g += biff_record(0x041E, b);
  }
  for (auto f : book.xf_formats) {
    std::string b;
    add16(b, 0);
    add16(b, f);
    b.append(16, '\0');
    g += biff_record(0x00E0, b);
  }
  std::vector<std::size_t> patch;
  for (const auto& s : book.sheets) {
    std::string b;
    // The sheet's offset is the first field of the body, four header bytes past the current end:
    // with 100 bytes in g it lies at 104. This must be noted before the record is appended.
    patch.push_back(g.size() + 4);
    add32(b, 0);
    b.push_back(static_cast<char>(s.state));
    b.push_back(static_cast<char>(s.type));
    b.push_back(static_cast<char>(s.name.size()));
    b.push_back('\0');
    b += s.name;
    g += biff_record(0x0085, b);
  }
  if (!book.strings.empty()) {
    std::string b;
    add32(b, static_cast<std::uint32_t>(book.strings.size()));
    add32(b, static_cast<std::uint32_t>(book.strings.size()));
    for (const auto& s : book.strings) {
      add16(b, static_cast<std::uint16_t>(s.size()));
      b.push_back('\0');
      b += s;
    }
    if (book.sst_split == 0) {
      g += biff_record(0x00FC, b);
    } else {
      // Plain split: a character run cut at a record edge goes on with a flags byte.
      std::size_t pos = 0;
      bool first = true;
      while (pos < b.size()) {
        // With sst_split 10, a table of 24 bytes is cut into 10, 10 and 4, and the later bodies
        // become 11 and 5 with their flags byte. That byte is added wherever the cut falls, so a
        // test must choose a size that cuts inside a string's characters.
        const std::size_t n = std::min(book.sst_split, b.size() - pos);
        std::string part = b.substr(pos, n);
        if (!first) part.insert(part.begin(), '\0');
        g += biff_record(first ? 0x00FC : 0x003C, part);
        pos += n;
        first = false;
      }
    }
  }
  g += biff_record(0x000A, "");
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const auto& s = book.sheets[i];
    // Taken just before the sheet's first record is appended, so the offset, counted from the
    // start of the stream, points exactly at it.
    put32(g, patch[i], static_cast<std::uint32_t>(g.size()));
    g += bof(s.type == 2 ? 0x0020 : s.type == 1 ? 0x0040 : 0x0010);
    if (s.dialog) g += biff_record(0x0081, std::string("\x11\x04", 2));
    for (const auto& r : s.records) g += r;
    g += biff_record(0x000A, "");
  }
  return g;
}

}  // namespace wux::test
