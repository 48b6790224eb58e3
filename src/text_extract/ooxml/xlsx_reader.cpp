/*
 * Turns the XML parts of a workbook package into a sheet list and a stream of typed cells. Opening
 * resolves each sheet element through the relationships to a part name, works out a date kind for
 * each cell format and loads the shared strings. Reading cells then depends on that stored state:
 * a cell's type attribute picks the conversion, its style index picks the date kind, and a shared
 * string cell is an index into the loaded strings. Sheet parts are read on demand, so the caller
 * passes the package again. A value that cannot be typed ends the read with an error naming the
 * sheet.
 */
#include "src/text_extract/ooxml/xlsx_reader.h"

#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "src/text_extract/ooxml/xlsx_fallback.h"
#include "src/text_extract/ooxml/xml.h"
#include "src/text_extract/spreadsheet/biff8.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::ooxml::xlsx_reader {
namespace {

namespace ss = spreadsheet;

bool truthy(std::string_view v) { return v == "1" || v == "true"; }

// The whole string must be the number: "12x", " 12", "+12" and "4294967296" (one past the range)
// give nothing. So does an empty string, which is why callers can pass "" for a missing attribute.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The match is exact and case-sensitive. An unknown text gives nothing, which the cell reader
// turns into an error.
std::optional<ss::CellError> error_of(std::string_view v) {
  static const std::unordered_map<std::string_view, ss::CellError> kErrors = {
      {"#DIV/0!", ss::CellError::Div0}, {"#N/A", ss::CellError::NA},     {"#NAME?", ss::CellError::Name},
      {"#NULL!", ss::CellError::Null},  {"#NUM!", ss::CellError::Num},   {"#REF!", ss::CellError::Ref},
      {"#VALUE!", ss::CellError::Value}, {"#DATA!", ss::CellError::Data}, {"#GETTING_DATA", ss::CellError::Data}};
  const auto it = kErrors.find(v);
  if (it == kErrors.end()) return std::nullopt;
  return it->second;
}

struct Rel {
  std::string type;
  std::string target;
};

// Keyed by relationship id; a repeated id keeps the last entry. A missing relationships part gives
// an empty map, and the failure then comes from the first sheet element that looks up its id.
Result<std::unordered_map<std::string, Rel>> workbook_rels(Package& pkg) {
  std::unordered_map<std::string, Rel> out;
  auto part = pkg.read_part(rels_part_name("xl/workbook.xml"));
  WUX_TRY(part);
  if (!*part) return out;
  xml::Reader r(**part);
  for (;;) {
    auto ev = r.next();
    if (!ev) return Err(fmt::format("workbook relationships: {}", ev.error()));
    if (ev->kind == xml::Kind::Eof) break;
    if ((ev->kind != xml::Kind::Start && ev->kind != xml::Kind::Empty) || ev->tag.local_name() != "Relationship")
      continue;
    // An external target is no part of the package, so a sheet that points at one is later
    // reported as having no relationship. Without a TargetMode the comparison is false and the
    // entry is kept.
    if (attr(ev->tag, "TargetMode") == "External") continue;
    auto id = attr(ev->tag, "Id");
    auto target = attr(ev->tag, "Target");
    if (!id || !target) continue;
    out[*id] = Rel{attr(ev->tag, "Type").value_or(std::string()), resolve_target("xl/workbook.xml", *target)};
  }
  return out;
}

// Judges by the last path segment, since the part before it differs between the transitional and
// strict forms of the format. A type ending in "/chartsheet" gives ChartSheet; an empty or unknown
// type counts as a worksheet.
ss::SheetKind kind_of(std::string_view type) {
  const auto slash = type.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? type : type.substr(slash + 1);
  if (last == "chartsheet") return ss::SheetKind::ChartSheet;
  if (last == "dialogsheet") return ss::SheetKind::DialogSheet;
  if (last == "xlMacrosheet" || last == "xlIntlMacrosheet") return ss::SheetKind::MacroSheet;
  return ss::SheetKind::Worksheet;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_reference(std::string_view ref) {
  std::size_t i = 0;
  std::uint64_t col = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters are digits from 1 to 26, not 0 to 25, so "AA" follows "Z". For "AB12", A gives 1,
    // then 1 * 26 + 2 = 28, and the final subtraction makes it column 27, with row 11. Setting bit
    // 0x20 folds upper case to lower.
    col = col * 26 + static_cast<unsigned>((ref[i] | 0x20) - 'a' + 1);
    if (++i > 3) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  const auto row = parse_u32(ref.substr(i));
  // Rows count from 1 in the text; a row of 0 would wrap around in the subtraction below.
  if (!row || *row == 0) return std::nullopt;
  return std::pair{*row - 1, static_cast<std::uint32_t>(col - 1)};
}

Result<Workbook> Workbook::open(Package& pkg) {
  Workbook wb;
  auto rels = workbook_rels(pkg);
  WUX_TRY(rels);
  auto part = pkg.read_part("xl/workbook.xml");
  WUX_TRY(part);
  if (!*part) return Err("the workbook part is missing");
  {
    xml::Reader r(**part);
    // Elements inside an extension list (such as x14:workbookPr) never stand for the
    // workbook's own properties.
    std::size_t ext_depth = 0;
    for (;;) {
      auto ev = r.next();
      if (!ev) return Err(fmt::format("workbook part: {}", ev.error()));
      if (ev->kind == xml::Kind::Eof) break;
      if (ev->kind == xml::Kind::End) {
        if (ext_depth && xml::local_name(ev->name) == "extLst") --ext_depth;
        continue;
      }
      if (ev->kind != xml::Kind::Start && ev->kind != xml::Kind::Empty) continue;
      const auto n = ev->tag.local_name();
      if (n == "extLst") {
        // A self-closing extLst has no end event, so counting it would leave the depth above zero
        // and skip each sheet after it.
        if (ev->kind == xml::Kind::Start) ++ext_depth;
      } else if (ext_depth) {
        continue;
      } else if (n == "workbookPr") {
        wb.date1904_ = truthy(attr(ev->tag, "date1904").value_or(""));
      } else if (n == "sheet") {
        Sheet s;
        s.name = attr(ev->tag, "name").value_or(std::string());
        const auto id = rel_id(ev->tag);
        const auto it = id ? rels->find(*id) : rels->end();
        if (it == rels->end()) return Err(fmt::format("sheet \"{}\" has no relationship", s.name));
        s.kind = kind_of(it->second.type);
        s.part = it->second.target;
        const auto state = attr(ev->tag, "state").value_or("visible");
        s.visibility = state == "hidden"       ? ss::Visibility::Hidden
                       : state == "veryHidden" ? ss::Visibility::VeryHidden
                                               : ss::Visibility::Visible;
        wb.sheets_.push_back(std::move(s));
      }
    }
  }

  auto styles = pkg.read_part("xl/styles.xml");
  WUX_TRY(styles);
  // The styles part is optional. Without it the date kinds stay empty and numeric cells come out
  // as plain numbers.
  if (*styles) {
    std::unordered_map<std::uint32_t, int> custom;
    std::vector<std::uint32_t> xf_formats;
    // Other style lists hold xf elements too, but a cell's style index refers to those in cellXfs.
    bool in_cell_xfs = false;
    xml::Reader r(**styles);
    for (;;) {
      auto ev = r.next();
      if (!ev) return Err(fmt::format("styles part: {}", ev.error()));
      if (ev->kind == xml::Kind::Eof) break;
      if (ev->kind == xml::Kind::End) {
        if (xml::local_name(ev->name) == "cellXfs") in_cell_xfs = false;
        continue;
      }
      if (ev->kind != xml::Kind::Start && ev->kind != xml::Kind::Empty) continue;
      const auto n = ev->tag.local_name();
      if (n == "numFmt") {
        const auto id = parse_u32(attr(ev->tag, "numFmtId").value_or(""));
        if (id) custom[*id] = ss::xls::format_date_kind(attr(ev->tag, "formatCode").value_or(""));
      } else if (n == "cellXfs") {
        in_cell_xfs = ev->kind == xml::Kind::Start;
      } else if (n == "xf" && in_cell_xfs) {
        // An entry is added even when its format id is missing or unreadable, because the position
        // in this list is what cells refer to.
        xf_formats.push_back(parse_u32(attr(ev->tag, "numFmtId").value_or("0")).value_or(0));
      }
    }
    // Resolved after the whole part is read, so the order of numFmt and cellXfs does not matter. A
    // format declared in the workbook wins over the built-in meaning of the same id.
    for (const std::uint32_t f : xf_formats) {
      const auto it = custom.find(f);
      wb.xf_date_kind_.push_back(it != custom.end() ? it->second : ss::xls::builtin_date_kind(f));
    }
  }

  auto strings = read_shared_strings(pkg);
  WUX_TRY(strings);
  wb.strings_ = std::move(*strings);
  return wb;
}

// Cells reach the sink as they are parsed, so an error can follow cells already delivered. A sink
// that returns false ends the read with success.
Status Workbook::cells(Package& pkg, std::string_view name, const CellSink& sink) const {
  const Sheet* sheet = nullptr;
  for (const auto& s : sheets_)
    if (s.name == name) {
      sheet = &s;
      break;
    }
  if (!sheet) return Err(fmt::format("no sheet named \"{}\"", name));
  auto part = pkg.read_part(sheet->part);
  WUX_TRY(part);
  if (!*part) return Err(fmt::format("the part {} of sheet \"{}\" is missing", sheet->part, sheet->name));
  xml::Reader r(**part);

  // row and col place the current cell; the other three supply positions for rows and cells that
  // carry no reference of their own.
  std::uint32_t row = 0, col = 0, cur_row = 0, next_row = 0, next_col = 0;
  std::optional<std::string> type;
  std::uint32_t style = 0;
  std::string value;
  bool has_value = false, in_value = false;
  sheet::PhoneticRuns phonetic;

  // Types the collected text once the cell has ended and passes it on. The result is false when
  // the sink wants to stop, and an error when the text does not fit the type.
  auto finish = [&]() -> Result<bool> {
    // A cell with formatting but no value is passed over without calling the sink.
    if (!has_value) return true;
    ss::CellValue v;
    const std::string_view t = type ? std::string_view(*type) : std::string_view("n");
    if (t == "s") {
      const auto idx = parse_u32(trim_ws(value));
      if (!idx || *idx >= strings_.size())
        return Err(fmt::format("invalid shared string index \"{}\" in sheet \"{}\"", value, sheet->name));
      v = std::string_view(strings_[*idx]);
    } else if (t == "str" || t == "inlineStr") {
      v = std::move(value);
    } else if (t == "b") {
      const auto b = trim_ws(value);
      if (b != "0" && b != "1") return Err(fmt::format("invalid boolean \"{}\" in sheet \"{}\"", value, sheet->name));
      v = b == "1";
    } else if (t == "e") {
      const auto e = error_of(trim_ws(value));
      if (!e) return Err(fmt::format("invalid error value \"{}\" in sheet \"{}\"", value, sheet->name));
      v = *e;
    } else if (t == "d") {
      v = ss::IsoDateTime{std::move(value)};
    } else if (t == "n") {
      std::string_view num = trim_ws(value);
      if (num.empty()) return true;
      // from_chars accepts no leading plus sign.
      if (num[0] == '+') num.remove_prefix(1);
      double d = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
      if (ec != std::errc() || p != num.data() + num.size())
        return Err(fmt::format("invalid number \"{}\" in sheet \"{}\"", value, sheet->name));
      // A style index beyond the table means a plain number, not an error.
      const int kind = style < xf_date_kind_.size() ? xf_date_kind_[style] : 0;
      if (kind) v = ss::DateTime{d, kind == 2, date1904_};
      else v = d;
    } else {
      return Err(fmt::format("unknown cell type \"{}\" in sheet \"{}\"", t, sheet->name));
    }
    return sink(row, col, std::move(v));
  };

  // One pass over the cell's attributes; values are unescaped only when they hold a reference.
  std::string ref_buf;
  auto start_cell = [&](const xml::Tag& tag) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pos;
    type.reset();
    style = 0;
    bool seen_r = false, seen_t = false, seen_s = false;  // the first of each name counts
    for (auto it = tag.attributes(); auto a = it.next();) {
      const std::string_view n = a->local_name();
      bool* seen = n == "r" ? &seen_r : n == "t" ? &seen_t : n == "s" ? &seen_s : nullptr;
      if (!seen || *seen) continue;
      *seen = true;
      std::string_view v = a->raw_value;
      if (v.find('&') != std::string_view::npos) {
        auto u = xml::unescape(v);
        if (!u) continue;
        ref_buf = std::move(*u);
        v = ref_buf;
      }
      if (n == "r") pos = parse_reference(v);
      else if (n == "t") type = std::string(v);
      else style = parse_u32(v).value_or(0);
    }
    // A missing or malformed reference falls back to the running position. In row 5, a cell "C5"
    // is (4, 2), and a following cell without a reference becomes (4, 3).
    if (pos) {
      row = pos->first;
      col = pos->second;
    } else {
      row = cur_row;
      col = next_col;
    }
    next_col = col + 1;
    value.clear();
    has_value = false;
  };

  for (;;) {
    auto ev = r.next();
    if (!ev) return Err(fmt::format("sheet \"{}\": {}", sheet->name, ev.error()));
    // Must run before the switch, so that text belonging to a phonetic run is not added to the
    // cell's value.
    if (phonetic.skip(*ev)) continue;
    switch (ev->kind) {
      // A part that ends with elements still open also arrives here; a cell whose end tag was not
      // reached is not delivered.
      case xml::Kind::Eof: return Ok();
      case xml::Kind::Start: {
        const auto n = ev->tag.local_name();
        if (n == "row") {
          const auto rr = parse_u32(attr(ev->tag, "r").value_or(""));
          // A row without a usable number follows the previous one: after r="3" (index 2), the
          // next unnumbered row gets index 3.
          cur_row = rr && *rr > 0 ? *rr - 1 : next_row;
          next_col = 0;
        } else if (n == "c") {
          start_cell(ev->tag);
        } else if (n == "v" || n == "t") {
          in_value = true;
          has_value = true;
        }
        break;
      }
      case xml::Kind::Empty:
        // Has no value to deliver, but still takes up a column for the cells after it.
        if (ev->tag.local_name() == "c") start_cell(ev->tag);
        if (ev->tag.local_name() == "row") {
          const auto rr = parse_u32(attr(ev->tag, "r").value_or(""));
          cur_row = rr && *rr > 0 ? *rr - 1 : next_row;
          // No end event follows a self-closing row, so the counter moves on here.
          next_row = cur_row + 1;
        }
        break;
      case xml::Kind::End: {
        const auto n = xml::local_name(ev->name);
        if (n == "v" || n == "t") {
          in_value = false;
        } else if (n == "c") {
          auto go_on = finish();
          WUX_TRY(go_on);
          if (!*go_on) return Ok();
          has_value = false;
        } else if (n == "row") {
          next_row = cur_row + 1;
        }
        break;
      }
      case xml::Kind::Text:
        // Appends, because a reference splits the text: "A&amp;B" arrives as "A", the reference
        // "amp", then "B".
        if (in_value) value += ev->text;
        break;
      case xml::Kind::Ref:
        if (in_value) push_ref(value, ev->text);
        break;
      default: break;
    }
  }
}

}  // namespace wux::text_extract::ooxml::xlsx_reader
