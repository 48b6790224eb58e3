#include "src/text_extract/spreadsheet/biff8.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/utf8.h"
#include "src/text_extract/legacy_doc/compound_file.h"

namespace wux::text_extract::spreadsheet::xls {
namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;

constexpr std::uint16_t kBof = 0x0809, kEof = 0x000A, kFilePass = 0x002F, kDateMode = 0x0022,
                        kBoundSheet = 0x0085, kFormat = 0x041E, kXf = 0x00E0, kSst = 0x00FC, kContinue = 0x003C,
                        kLabelSst = 0x00FD, kLabel = 0x0204, kRString = 0x00D6, kNumber = 0x0203, kRk = 0x027E,
                        kMulRk = 0x00BD, kBoolErr = 0x0205, kFormula = 0x0006, kString = 0x0207, kWsBool = 0x0081,
                        kDimensions = 0x0200, kShrFmla = 0x04BC, kArray = 0x0221, kTable = 0x0236;

double f64(std::string_view b, std::size_t o) { return std::bit_cast<double>(le64(b, o)); }

struct Record {
  std::uint16_t type = 0;
  std::string_view body;
};

// Walks the records of a stream from an offset; a record cut off by the end ends the walk.
struct Records {
  std::string_view s;
  std::size_t pos;
  std::optional<Record> next() {
    if (pos > s.size() || s.size() - pos < 4) return std::nullopt;
    const std::uint16_t type = le16(s, pos), len = le16(s, pos + 2);
    if (s.size() - pos - 4 < len) return std::nullopt;
    Record r{type, s.substr(pos + 4, len)};
    pos += 4 + std::size_t{len};
    return r;
  }
  std::optional<Record> peek() const {
    Records copy = *this;
    return copy.next();
  }
};

// Characters of an XLUnicodeString body: compressed (one byte, U+0000..U+00FF) or UTF-16LE.
std::string chars_text(std::string_view b, std::size_t count, bool high) {
  std::u16string units;
  const std::size_t width = high ? 2 : 1;
  count = std::min(count, b.size() / width);
  units.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    units.push_back(high ? static_cast<char16_t>(le16(b, 2 * i)) : static_cast<char16_t>(static_cast<unsigned char>(b[i])));
  return utf8::from_utf16(units);
}

// A string whose cch is a u16 followed by the flags byte.
std::string unicode_string(std::string_view b, std::size_t at) {
  if (b.size() < at + 3) return {};
  const std::size_t cch = le16(b, at);
  const bool high = (static_cast<unsigned char>(b[at + 2]) & 1) != 0;
  return chars_text(b.substr(at + 3), cch, high);
}

// Reads across an SST record and its CONTINUE records. Character runs that cross into
// a CONTINUE record start there with a fresh flags byte.
class Segments {
 public:
  explicit Segments(std::vector<std::string_view> segs) : segs_(std::move(segs)) {}
  bool bytes(std::size_t n, std::string* out) {
    while (n > 0) {
      if (!advance()) return false;
      const std::size_t take = std::min(n, segs_[si_].size() - pos_);
      if (out) out->append(segs_[si_].substr(pos_, take));
      pos_ += take;
      n -= take;
    }
    return true;
  }
  std::optional<std::uint32_t> uint(std::size_t n) {
    std::string b;
    if (!bytes(n, &b)) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) << (8 * i);
    return v;
  }
  bool chars(std::size_t count, bool high, std::u16string& out) {
    while (count > 0) {
      if (pos_ == segs_[si_].size()) {
        if (si_ + 1 >= segs_.size()) return false;
        ++si_;
        pos_ = 0;
        if (segs_[si_].empty()) continue;
        high = (static_cast<unsigned char>(segs_[si_][pos_++]) & 1) != 0;
      }
      const std::string_view seg = segs_[si_];
      const std::size_t width = high ? 2 : 1;
      const std::size_t avail = (seg.size() - pos_) / width;
      if (avail == 0) return false;
      const std::size_t take = std::min(count, avail);
      for (std::size_t i = 0; i < take; ++i) {
        out.push_back(high ? static_cast<char16_t>(le16(seg, pos_ + 2 * i))
                           : static_cast<char16_t>(static_cast<unsigned char>(seg[pos_ + i])));
      }
      pos_ += take * width;
      count -= take;
    }
    return true;
  }
  bool at_end() {
    return !advance();
  }

 private:
  bool advance() {
    while (si_ < segs_.size() && pos_ == segs_[si_].size()) {
      if (si_ + 1 >= segs_.size()) return false;
      ++si_;
      pos_ = 0;
    }
    return si_ < segs_.size();
  }
  std::vector<std::string_view> segs_;
  std::size_t si_ = 0, pos_ = 0;
};

std::vector<std::string> parse_sst(std::vector<std::string_view> segs) {
  std::vector<std::string> out;
  if (segs.empty() || segs[0].size() < 8) return out;
  const std::uint32_t unique = le32(segs[0], 4);
  segs[0] = segs[0].substr(8);
  Segments r(std::move(segs));
  for (std::uint32_t i = 0; i < unique && !r.at_end(); ++i) {
    const auto cch = r.uint(2);
    const auto flags = r.uint(1);
    if (!cch || !flags) break;
    std::uint32_t runs = 0, ext = 0;
    if (*flags & 0x08) {
      const auto v = r.uint(2);
      if (!v) break;
      runs = *v;
    }
    if (*flags & 0x04) {
      const auto v = r.uint(4);
      if (!v) break;
      ext = *v;
    }
    std::u16string units;
    const bool ok = r.chars(*cch, (*flags & 1) != 0, units);
    out.push_back(utf8::from_utf16(units));
    if (!ok || !r.bytes(std::size_t{runs} * 4, nullptr) || !r.bytes(ext, nullptr)) break;
  }
  return out;
}

CellValue error_value(std::uint8_t code) {
  switch (code) {
    case 0x00: return CellError::Null;
    case 0x07: return CellError::Div0;
    case 0x0F: return CellError::Value;
    case 0x17: return CellError::Ref;
    case 0x1D: return CellError::Name;
    case 0x24: return CellError::Num;
    case 0x2A: return CellError::NA;
    case 0x2B: return CellError::Data;
    default: return CellError::Value;
  }
}

}  // namespace

int builtin_date_kind(std::uint32_t ifmt) {
  if (ifmt == 46) return 2;
  if ((ifmt >= 14 && ifmt <= 22) || (ifmt >= 27 && ifmt <= 36) || (ifmt >= 45 && ifmt <= 47) ||
      (ifmt >= 50 && ifmt <= 58))
    return 1;
  return 0;
}

int format_date_kind(std::string_view f) {
  bool date = false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    if (c == '"') {
      const auto end = f.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      const auto end = f.find(']', i + 1);
      if (end == std::string_view::npos) break;
      const std::string_view inner = f.substr(i + 1, end - i - 1);
      // [h], [mm], [ss]: elapsed time
      const char first = inner.empty() ? 0 : static_cast<char>(inner[0] | 0x20);
      const bool elapsed = (first == 'h' || first == 'm' || first == 's') &&
                           std::all_of(inner.begin(), inner.end(), [&](char x) { return (x | 0x20) == first; });
      if (elapsed) return 2;
      i = end;
    } else {
      const char l = static_cast<char>(c | 0x20);
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') date = true;
      if (c == ';') break;  // the first section decides
    }
  }
  return date ? 1 : 0;
}

int Workbook::date_kind(std::uint16_t xf) const {
  if (xf >= xf_formats_.size()) return 0;
  const std::uint16_t ifmt = xf_formats_[xf];
  for (auto it = custom_formats_.rbegin(); it != custom_formats_.rend(); ++it)
    if (it->first == ifmt) return it->second;
  return builtin_date_kind(ifmt);
}

Result<Workbook> Workbook::open(std::string_view file_bytes) {
  auto cf = compound_file::CompoundFile::open(file_bytes);
  WUX_TRY(cf);
  const auto* entry = cf->find("Workbook");
  if (!entry) return Err("no Workbook stream");
  Workbook wb;
  const std::string_view view = compound_file::stream_view(*cf, *entry, wb.storage_);
  wb.owned_ = view.data() == wb.storage_.data() && !wb.storage_.empty();
  if (!wb.owned_) wb.external_ = view;
  WUX_TRY(wb.parse_globals());
  return wb;
}

Result<Workbook> Workbook::from_stream(std::string stream) {
  Workbook wb;
  wb.storage_ = std::move(stream);
  wb.owned_ = true;
  WUX_TRY(wb.parse_globals());
  return wb;
}

Status Workbook::parse_globals() {
  Records recs{stream(), 0};
  const auto bof = recs.next();
  if (!bof || bof->type != kBof || bof->body.size() < 4 || le16(bof->body, 0) != 0x0600 || le16(bof->body, 2) != 0x0005)
    return Err("not a BIFF8 workbook stream");
  bool globals_done = false;
  while (!globals_done) {
    const auto r = recs.next();
    if (!r) break;
    const std::string_view b = r->body;
    switch (r->type) {
      case kEof: globals_done = true; break;
      case kFilePass: return Err("the workbook is password-protected");
      case kDateMode:
        if (b.size() >= 2) date1904_ = le16(b, 0) == 1;
        break;
      case kBoundSheet: {
        if (b.size() < 8) return Err("damaged sheet record");
        SheetInfo s;
        s.offset = le32(b, 0);
        const unsigned state = static_cast<unsigned char>(b[4]) & 3;
        s.visibility = state == 1 ? Visibility::Hidden : state == 2 ? Visibility::VeryHidden : Visibility::Visible;
        switch (static_cast<unsigned char>(b[5])) {
          case 0: s.kind = SheetKind::Worksheet; break;
          case 1: s.kind = SheetKind::MacroSheet; break;
          case 2: s.kind = SheetKind::ChartSheet; break;
          default: s.kind = SheetKind::Module; break;
        }
        const std::size_t cch = static_cast<unsigned char>(b[6]);
        s.name = chars_text(b.substr(8), cch, (static_cast<unsigned char>(b[7]) & 1) != 0);
        sheets_.push_back(std::move(s));
        break;
      }
      case kFormat:
        if (b.size() >= 5) custom_formats_.emplace_back(le16(b, 0), format_date_kind(unicode_string(b, 2)));
        break;
      case kXf:
        if (b.size() >= 4) xf_formats_.push_back(le16(b, 2));
        break;
      case kSst: {
        std::vector<std::string_view> segs{b};
        while (auto c = recs.peek()) {
          if (c->type != kContinue) break;
          segs.push_back(c->body);
          recs.next();
        }
        sst_ = parse_sst(std::move(segs));
        break;
      }
      default: break;
    }
  }
  // Worksheets that are really dialog sheets say so in their WSBOOL record.
  for (auto& s : sheets_) {
    if (s.kind != SheetKind::Worksheet) continue;
    Records sr{stream(), s.offset};
    const auto first = sr.next();
    if (!first || first->type != kBof) continue;
    for (int n = 0; n < 256; ++n) {
      const auto r = sr.next();
      if (!r || r->type == kEof || r->type == kBof || r->type == kDimensions) break;
      if (r->type == kWsBool && !r->body.empty() && (static_cast<unsigned char>(r->body[0]) & 0x10)) {
        s.kind = SheetKind::DialogSheet;
        break;
      }
    }
  }
  return Ok();
}

const SheetInfo* Workbook::find_sheet(std::string_view name) const {
  for (const auto& s : sheets_)
    if (s.name == name) return &s;
  return nullptr;
}

template <class F>
Status Workbook::each_cell(const SheetInfo& sheet, F&& sink) const {
  Records recs{stream(), sheet.offset};
  const auto bof = recs.next();
  if (!bof || bof->type != kBof) return Err(fmt::format("sheet \"{}\" does not start with a BOF record", sheet.name));
  auto number = [&](std::uint16_t xf, double v) -> CellValue {
    const int kind = date_kind(xf);
    if (kind) return DateTime{v, kind == 2, date1904_};
    return v;
  };
  auto rk = [&](std::uint16_t xf, std::uint32_t raw) -> CellValue {
    const bool div100 = raw & 1;
    if (raw & 2) {
      const std::int32_t i = static_cast<std::int32_t>(raw) >> 2;
      if (div100) return number(xf, i / 100.0);
      if (date_kind(xf)) return number(xf, static_cast<double>(i));
      return static_cast<std::int64_t>(i);
    }
    double d = std::bit_cast<double>(static_cast<std::uint64_t>(raw & 0xFFFFFFFCu) << 32);
    if (div100) d /= 100.0;
    return number(xf, d);
  };
  int depth = 1;
  bool go_on = true;
  auto emit = [&](std::uint32_t row, std::uint32_t col, auto&& make) {
    if (go_on) go_on = sink(row, col, make);
  };
  const std::uint64_t walk_limit = 4 * std::uint64_t{stream().size()} + (1u << 20);
  while (go_on) {
    const auto r = recs.next();
    if (!r) break;
    const std::string_view b = r->body;
    walked_ += 4 + b.size();
    if (walked_ > walk_limit) return Err("the sheets' records overlap");
    if (r->type == kBof) {
      ++depth;
      continue;
    }
    if (r->type == kEof) {
      if (--depth == 0) break;
      continue;
    }
    if (depth != 1) continue;
    switch (r->type) {
      case kLabelSst:
        if (b.size() >= 10) {
          const std::uint32_t i = le32(b, 6);
          emit(le16(b, 0), le16(b, 2), [&] { return i < sst_.size() ? CellValue(std::string_view(sst_[i])) : CellValue(std::string()); });
        }
        break;
      case kLabel:
      case kRString:
        if (b.size() >= 9) emit(le16(b, 0), le16(b, 2), [&] { return CellValue(unicode_string(b, 6)); });
        break;
      case kNumber:
        if (b.size() >= 14) emit(le16(b, 0), le16(b, 2), [&] { return number(le16(b, 4), f64(b, 6)); });
        break;
      case kRk:
        if (b.size() >= 10) emit(le16(b, 0), le16(b, 2), [&] { return rk(le16(b, 4), le32(b, 6)); });
        break;
      case kMulRk:
        if (b.size() >= 6) {
          const std::uint16_t row = le16(b, 0), first = le16(b, 2);
          const std::size_t n = (b.size() - 6) / 6;
          for (std::size_t i = 0; i < n; ++i)
            emit(row, std::uint32_t{first} + static_cast<std::uint32_t>(i), [&] { return rk(le16(b, 4 + 6 * i), le32(b, 6 + 6 * i)); });
        }
        break;
      case kBoolErr:
        if (b.size() >= 8) {
          const auto v = static_cast<std::uint8_t>(b[6]);
          emit(le16(b, 0), le16(b, 2), [&] { return b[7] ? error_value(v) : CellValue(v != 0); });
        }
        break;
      case kFormula:
        if (b.size() >= 14) {
          const std::uint16_t row = le16(b, 0), col = le16(b, 2);
          if (le16(b, 12) != 0xFFFF) {
            emit(row, col, [&] { return number(le16(b, 4), f64(b, 6)); });
            break;
          }
          switch (static_cast<unsigned char>(b[6])) {
            case 0: {  // the result follows in a STRING record
              emit(row, col, [&] {
                std::string text;
                Records ahead = recs;
                while (auto n = ahead.next()) {
                  if (n->type == kShrFmla || n->type == kArray || n->type == kTable) continue;
                  if (n->type == kString) text = unicode_string(n->body, 0);
                  break;
                }
                return CellValue(std::move(text));
              });
              break;
            }
            case 1: emit(row, col, [&] { return CellValue(b[8] != 0); }); break;
            case 2: emit(row, col, [&] { return error_value(static_cast<std::uint8_t>(b[8])); }); break;
            case 3: emit(row, col, [&] { return CellValue(std::string()); }); break;
            default: break;
          }
        }
        break;
      default: break;
    }
  }
  return Ok();
}

Result<Dimensions> Workbook::dimensions(std::string_view name) const {
  const SheetInfo* sheet = find_sheet(name);
  if (!sheet) return Err(fmt::format("no sheet named \"{}\"", name));
  Dimensions d;
  std::uint64_t last = 0;
  auto st = each_cell(*sheet, [&](std::uint32_t row, std::uint32_t col, auto&&) {
    const std::uint64_t key = (std::uint64_t{row} << 32) | col;
    if (d.empty) {
      d = Dimensions{false, true, row, col, row, col};
      last = key;
      return true;
    }
    if (key <= last) d.ordered = false;
    last = key;
    d.first_row = std::min(d.first_row, row);
    d.last_row = std::max(d.last_row, row);
    d.first_col = std::min(d.first_col, col);
    d.last_col = std::max(d.last_col, col);
    return true;
  });
  WUX_TRY(st);
  return d;
}

Result<std::vector<Cell>> Workbook::cells(std::string_view name) const {
  const SheetInfo* sheet = find_sheet(name);
  if (!sheet) return Err(fmt::format("no sheet named \"{}\"", name));
  // Cells normally come in row-major order; only a stream that goes back needs the
  // index, and it holds one entry per distinct position.
  std::vector<Cell> out;
  std::unordered_map<std::uint64_t, std::size_t> index;
  bool ordered = true;
  std::uint64_t last = 0;
  auto key_of = [](std::uint32_t r, std::uint32_t c) { return (std::uint64_t{r} << 32) | c; };
  auto st = each_cell(*sheet, [&](std::uint32_t row, std::uint32_t col, auto&& make) {
    CellValue v = make();
    const std::uint64_t key = key_of(row, col);
    if (ordered && (out.empty() || key > last)) {
      out.push_back(Cell{row, col, std::move(v)});
      last = key;
      return true;
    }
    if (ordered) {
      ordered = false;
      for (std::size_t i = 0; i < out.size(); ++i) index.emplace(key_of(out[i].row, out[i].col), i);
    }
    auto [it, inserted] = index.try_emplace(key, out.size());
    if (inserted) out.push_back(Cell{row, col, std::move(v)});
    else out[it->second].value = std::move(v);
    return true;
  });
  WUX_TRY(st);
  if (!ordered)
    std::sort(out.begin(), out.end(),
              [&](const Cell& a, const Cell& b) { return key_of(a.row, a.col) < key_of(b.row, b.col); });
  return out;
}

Status Workbook::sorted_cells(std::string_view name, const Dimensions& dims,
                              const std::function<bool(std::uint32_t, std::uint32_t, CellValue&&)>& sink) const {
  if (!dims.ordered) {
    auto all = cells(name);
    WUX_TRY(all);
    for (auto& c : *all)
      if (!sink(c.row, c.col, std::move(c.value))) break;
    return Ok();
  }
  const SheetInfo* sheet = find_sheet(name);
  if (!sheet) return Err(fmt::format("no sheet named \"{}\"", name));
  return each_cell(*sheet, [&](std::uint32_t row, std::uint32_t col, auto&& make) { return sink(row, col, make()); });
}

}  // namespace wux::text_extract::spreadsheet::xls
