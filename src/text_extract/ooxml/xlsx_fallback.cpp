/*
 * Rebuilds the text of a workbook directly from its XML. The shared strings are loaded first,
 * because cells refer to them by index, and then the sheet list gives names and parts in workbook
 * order. Each sheet is read as a stream of events into a fresh SheetState: cell ends fill the
 * current row, row ends append it to the sheet's text, and a byte budget stops the walk early.
 */
#include "src/text_extract/ooxml/xlsx_fallback.h"

#include <fmt/format.h>

#include "src/text_extract/ooxml/xml.h"
#include "src/text_extract/spreadsheet/sheet_text.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::ooxml {
namespace {

using spreadsheet::kMaxColumns;

// Tabs separate cells and newlines separate rows in the output, so a value containing either would
// shift the grid.
void blank_controls(std::string& s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
}

// "+"? digits, no overflow.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

struct SheetRef {
  std::string name;
  std::string part;
};

// Sheets whose relationship id is absent or unresolved are left out.
Result<std::vector<SheetRef>> sheet_list(Package& pkg) {
  auto rels = pkg.read_rels("xl/workbook.xml");
  WUX_TRY(rels);
  auto part = pkg.read_part("xl/workbook.xml");
  WUX_TRY(part);
  std::vector<SheetRef> out;
  const std::string doc = part->value_or(std::string());
  xml::Reader r(doc);
  for (;;) {
    auto ev = r.next();
    if (!ev) return Err(malformed_xml(ev.error()));
    if (ev->kind == xml::Kind::Eof) break;
    if ((ev->kind == xml::Kind::Start || ev->kind == xml::Kind::Empty) && ev->tag.local_name() == "sheet") {
      const auto id = rel_id(ev->tag);
      if (!id) continue;
      const auto it = rels->find(*id);
      if (it == rels->end()) continue;
      out.push_back({attr(ev->tag, "name").value_or(std::string()), it->second});
    }
  }
  if (out.empty()) {
    const auto parts = pkg.numbered_parts("xl/worksheets/sheet");
    // Names follow the position in the list, not the file number: sheet3.xml and sheet7.xml alone
    // become "Sheet1" and "Sheet2".
    for (std::size_t i = 0; i < parts.size(); ++i) out.push_back({fmt::format("Sheet{}", i + 1), parts[i]});
  }
  return out;
}

// Progress through one sheet. The text member holds finished rows and cells holds the row being
// read, whose size is tracked in pending until it is rendered. A cell without a reference goes to
// next_col.
struct SheetState {
  std::string text;
  std::vector<std::string> cells;
  std::size_t pending = 0;
  std::uint32_t next_col = 0;
  std::uint32_t col = 0;
  std::optional<std::string> type;
  std::string value;
  bool in_value = false;
  sheet::PhoneticRuns phonetic;
  std::size_t budget = 0;
  bool truncated = false;
};

// Blank cells at the end of a row are cut while gaps inside it stay, so columns still line up:
// "a", "", "b", "" gives a, two tabs, b. A row of blanks adds no line.
void render_row(SheetState& s) {
  std::size_t n = s.cells.size();
  while (n > 0 && trim_ws(s.cells[n - 1]).empty()) --n;
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s.text.push_back('\t');
    s.text += s.cells[i];
  }
  s.text.push_back('\n');
}

// False when the budget ran out.
bool finish_cell(SheetState& s, const std::vector<std::string>& strings) {
  std::string v;
  if (s.type == "b") {
    v = trim_ws(s.value) == "1" ? "TRUE" : "FALSE";
  } else if (s.type == "s") {
    const auto idx = parse_index(trim_ws(s.value));
    // An index that does not parse or lies past the table leaves the cell empty instead of failing
    // the sheet.
    if (idx && *idx < strings.size()) v = strings[static_cast<std::size_t>(*idx)];
  } else {
    v = s.value;
  }
  blank_controls(v);
  // The extra 1 pays for the tab or newline that follows the value. Finished rows, the current row
  // and this value must fit together.
  if (s.text.size() + s.pending + v.size() + 1 > s.budget) {
    s.truncated = true;
    return false;
  }
  const std::size_t len = v.size();
  // Bounds the resize, since a reference such as "ZZZ1" would ask for 18278 cells. A value beyond
  // the limit is not stored, though its size still counts.
  if (s.col < kMaxColumns) {
    if (s.cells.size() <= s.col) s.cells.resize(static_cast<std::size_t>(s.col) + 1);
    s.cells[s.col] = std::move(v);
  }
  s.pending += len + 1;
  s.next_col = s.col + 1;
  return true;
}

}  // namespace

namespace sheet {
// Reads the letters as base 26 with A as 1: "AB12" gives 1 * 26 + 2 = 28, returned as 27. The
// first character that is not a letter ends the loop, and the three-letter limit keeps v far from
// overflowing.
std::optional<std::uint32_t> cell_column(std::optional<std::string_view> reference) {
  if (!reference) return std::nullopt;
  std::uint32_t v = 0;
  std::size_t letters = 0;
  for (char c : *reference) {
    unsigned d;
    if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A') + 1;
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a') + 1;
    else break;
    if (++letters > 3) return std::nullopt;
    v = v * 26 + d;
  }
  if (letters == 0) return std::nullopt;
  return v - 1;
}
}  // namespace sheet

Result<std::vector<std::string>> read_shared_strings(Package& pkg) {
  std::vector<std::string> out;
  auto part = pkg.read_part("xl/sharedStrings.xml");
  WUX_TRY(part);
  if (!*part) return out;
  const std::string& doc = **part;
  xml::Reader r(doc);
  std::string cur;
  bool in_text = false;
  sheet::PhoneticRuns phonetic;
  for (;;) {
    auto ev = r.next();
    if (!ev) return Err(malformed_xml(ev.error()));
    // Has to precede the switch, or a "t" inside a phonetic run would set in_text and its reading
    // would be joined to the item.
    if (phonetic.skip(*ev)) continue;
    switch (ev->kind) {
      case xml::Kind::Eof: return out;
      case xml::Kind::Start: {
        const auto n = ev->tag.local_name();
        if (n == "t") in_text = true;
        else if (n == "si") cur.clear();
        break;
      }
      case xml::Kind::End: {
        const auto n = xml::local_name(ev->name);
        if (n == "t") in_text = false;
        else if (n == "si") out.push_back(std::exchange(cur, std::string()));
        break;
      }
      case xml::Kind::Empty:
        // A self-closing item still takes a slot, because cells address this list by position and
        // later indexes would otherwise slip by one.
        if (ev->tag.local_name() == "si") out.emplace_back();
        break;
      case xml::Kind::Text:
        if (in_text) cur += ev->text;
        break;
      case xml::Kind::Ref:
        if (in_text) push_ref(cur, ev->text);
        break;
      default: break;
    }
  }
}

Result<std::string> xlsx(Package& pkg) {
  auto strings = read_shared_strings(pkg);
  WUX_TRY(strings);
  auto sheets = sheet_list(pkg);
  WUX_TRY(sheets);
  std::string out;
  for (const auto& ref : *sheets) {
    if (out.size() > kDocumentTextLimit) break;
    auto part = pkg.read_part(ref.part);
    WUX_TRY(part);
    if (!*part) continue;
    const std::string& doc = **part;
    SheetState s;
    // Earlier sheets have used part of the limit. The check at the top of the loop keeps this from
    // wrapping.
    s.budget = kDocumentTextLimit - out.size();
    xml::Reader r(doc);
    bool done = false;
    while (!done) {
      auto ev = r.next();
      if (!ev) return Err(malformed_xml(ev.error()));
      if (s.phonetic.skip(*ev)) continue;
      switch (ev->kind) {
        case xml::Kind::Eof: done = true; break;
        case xml::Kind::Start: {
          const auto n = ev->tag.local_name();
          if (n == "c") {
            const auto ref_attr = attr(ev->tag, "r");
            // A cell without a usable reference follows the one before it: after B2 the next falls
            // in column 2, which is C.
            s.col = sheet::cell_column(ref_attr ? std::optional<std::string_view>(*ref_attr) : std::nullopt)
                        .value_or(s.next_col);
            s.type = attr(ev->tag, "t");
            // Cleared per cell and then only appended to, so several "t" runs of one inline string
            // join up.
            s.value.clear();
          } else if (n == "v" || n == "t") {
            s.in_value = true;
          } else if (n == "row") {
            s.cells.clear();
            s.next_col = 0;
            // The previous row is already counted in the size of s.text, so its pending bytes must
            // not be charged again.
            s.pending = 0;
          }
          break;
        }
        case xml::Kind::End: {
          const auto n = xml::local_name(ev->name);
          if (n == "c") {
            // Stopping here means the row's end is not reached, so the unfinished row is dropped
            // and the rows before it stay.
            if (!finish_cell(s, *strings)) done = true;
          } else if (n == "v" || n == "t") {
            s.in_value = false;
          } else if (n == "row") {
            render_row(s);
          }
          break;
        }
        case xml::Kind::Empty:
          if (ev->tag.local_name() == "c") {
            const auto ref_attr = attr(ev->tag, "r");
            s.col = sheet::cell_column(ref_attr ? std::optional<std::string_view>(*ref_attr) : std::nullopt)
                        .value_or(s.next_col);
            // An empty cell stores nothing but still moves the position for a following cell
            // without a reference.
            s.next_col = s.col + 1;
          }
          break;
        case xml::Kind::Text:
          if (s.in_value) s.value += ev->text;
          break;
        case xml::Kind::Ref:
          if (s.in_value) push_ref(s.value, ev->text);
          break;
        default: break;
      }
    }
    // Only the end is trimmed for output, because leading tabs on the first row mark its empty
    // columns. The start is trimmed just to detect a blank sheet.
    const std::string_view body = trim_ws_end(s.text);
    if (!trim_ws_start(body).empty()) out += fmt::format("--- Sheet: {} ---\n{}\n\n", ref.name, body);
    // The notice closes the output, and later sheets are not read.
    if (s.truncated) {
      out += kTruncationNotice;
      break;
    }
  }
  return out;
}

}  // namespace wux::text_extract::ooxml
