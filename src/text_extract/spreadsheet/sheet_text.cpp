#include "src/text_extract/spreadsheet/sheet_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "src/text_extract/text_extract.h"

namespace wux::text_extract::spreadsheet {
namespace {

using i128 = __int128;

// Days since 1970-01-01 of a proleptic Gregorian date.
i128 days_from_civil(i128 y, unsigned m, unsigned d) {
  y -= m <= 2;
  const i128 era = (y >= 0 ? y : y - 399) / 400;
  const i128 yoe = y - era * 400;
  const i128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  i128 year;
  unsigned month, day;
};

// 128-bit throughout: a day number saturated at 2^64 - 1 still gives its exact date.
Civil civil_from_days(i128 z) {
  z += 719468;
  const i128 era = (z >= 0 ? z : z - 146096) / 146097;
  const i128 doe = z - era * 146097;
  const i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i128 y = yoe + era * 400;
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i128 mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

std::string year_text(i128 y) {
  const bool neg = y < 0;
  unsigned __int128 v = neg ? static_cast<unsigned __int128>(-y) : static_cast<unsigned __int128>(y);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  while (digits.size() < 4) digits.insert(digits.begin(), '0');
  return neg ? "-" + digits : digits;
}

std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string error_text(CellError e) {
  switch (e) {
    case CellError::Div0: return "#DIV/0!";
    case CellError::NA: return "#N/A";
    case CellError::Name: return "#NAME?";
    case CellError::Null: return "#NULL!";
    case CellError::Num: return "#NUM!";
    case CellError::Ref: return "#REF!";
    case CellError::Value: return "#VALUE!";
    case CellError::Data: return "#DATA!";
  }
  return "#N/A";
}

}  // namespace

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  const double mag = std::fabs(v);
  if (v == 0 || (mag >= 1e-6 && mag < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16"
  const auto e = s.find('e');
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  bool neg = false;
  std::size_t i = 0;
  if (i < exp.size() && (exp[i] == '+' || exp[i] == '-')) neg = exp[i++] == '-';
  while (i + 1 < exp.size() && exp[i] == '0') ++i;
  return mant + "e" + (neg ? "-" : "") + exp.substr(i);
}

std::string format_duration(double serial) {
  const std::int64_t s = saturating_i64(std::round(serial * 86400.0));
  const std::int64_t hours = s / 3600;
  const std::int64_t minutes = (s - 3600 * hours) / 60;
  const std::int64_t seconds = s % 60;
  return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
}

std::string format_date_time(double serial, bool date1904) {
  const std::uint64_t d = saturating_u64(std::floor(serial));
  i128 days;
  Civil date{};
  if (date1904) {
    days = days_from_civil(1904, 1, 1) + static_cast<i128>(d);
    date = civil_from_days(days);
  } else if (d == 60) {
    date = {1900, 2, 29};
  } else if (d < 60) {
    date = civil_from_days(days_from_civil(1899, 12, 31) + static_cast<i128>(d));
  } else {
    date = civil_from_days(days_from_civil(1899, 12, 30) + static_cast<i128>(d));
  }

  double f = serial - std::trunc(serial);
  if (std::isnan(f)) f = 0;
  const double s = f * 86400.0;
  std::uint64_t whole = saturating_u64(std::trunc(s));
  const double ms_raw = std::round((s - std::trunc(s)) * 1000.0);
  const std::uint64_t ms = ms_raw > 0 ? static_cast<std::uint64_t>(ms_raw) : 0;
  if (ms == 1000) whole += 1;
  const std::uint64_t h = whole / 3600, m = (whole % 3600) / 60, sec = whole % 60;
  const std::string time = fmt::format("{:02}:{:02}:{:02}", h, m, sec);
  if (serial < 1) return time;
  const std::string date_text = fmt::format("{}-{:02}-{:02}", year_text(date.year), date.month, date.day);
  if (h == 0 && m == 0 && sec == 0) return date_text;
  return date_text + " " + time;
}

std::string format_cell(const CellValue& value) {
  std::string out;
  if (std::holds_alternative<Empty>(value)) return out;
  if (auto* i = std::get_if<std::int64_t>(&value)) out = fmt::format("{}", *i);
  else if (auto* f = std::get_if<double>(&value)) out = format_float(*f);
  else if (auto* b = std::get_if<bool>(&value)) out = *b ? "TRUE" : "FALSE";
  else if (auto* s = std::get_if<std::string>(&value)) out = *s;
  else if (auto* v = std::get_if<std::string_view>(&value)) out = std::string(*v);
  else if (auto* dt = std::get_if<DateTime>(&value))
    out = dt->duration ? format_duration(dt->serial) : format_date_time(dt->serial, dt->date1904);
  else if (auto* iso = std::get_if<IsoDateTime>(&value)) out = iso->text;
  else if (auto* dur = std::get_if<IsoDuration>(&value)) out = dur->text;
  else if (auto* e = std::get_if<CellError>(&value)) out = error_text(*e);
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

void Table::flush_row() {
  if (!cells.empty()) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) text.push_back('\t');
      text += cells[i];
    }
    text.push_back('\n');
    cells.clear();
  }
  row_bytes = 0;
}

bool Table::push(std::uint32_t r, std::uint32_t col, std::string cell) {
  if (!row || *row != r) {
    flush_row();
    row = r;
  }
  if (cell.empty() || col >= kMaxColumns) return true;
  row_bytes += cell.size() + 1;
  if (text.size() + row_bytes > budget) {
    truncated = true;
    return false;
  }
  if (cells.size() <= col) cells.resize(static_cast<std::size_t>(col) + 1);
  cells[col] = std::move(cell);
  return true;
}

bool append_sheet(std::string& out, std::string_view name, bool hidden, Table table) {
  if (!table.truncated) table.flush_row();
  const std::string_view body = trim_ws_end(table.text);
  if (!trim_ws_start(body).empty()) {
    out += "--- Sheet: ";
    out += name;
    if (hidden) out += " (hidden)";
    out += " ---\n";
    out += body;
    out += "\n\n";
  }
  if (table.truncated) out += kTruncationNotice;
  return !table.truncated;
}

}  // namespace wux::text_extract::spreadsheet
