#include "src/text_extract/legacy_doc/lists.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/bytes.h"
#include "base/utf8.h"
#include "src/text_extract/ooxml/number_format.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::legacy_doc {
namespace lists {
namespace {

using bytes::le16;
using bytes::le32;

// The table-stream slice of a pair, or nothing.
std::string_view pair_slice(std::string_view wd, std::string_view table, const Fib& fib, std::size_t index) {
  auto p = fib.pair(wd, index);
  if (!p) return {};
  auto s = slice(table, p->first, p->second);
  return s ? *s : std::string_view{};
}

// From a pair's fc to the end of the table stream; nothing when fc is beyond it or lcb is 0.
std::string_view pair_tail(std::string_view wd, std::string_view table, const Fib& fib, std::size_t index) {
  auto p = fib.pair(wd, index);
  if (!p || p->second == 0 || p->first > table.size()) return {};
  return table.substr(p->first);
}

void walk_papx_sprms(std::string_view g, std::int16_t& ilfo, std::uint8_t& ilvl) {
  std::size_t i = 0;
  while (i + 2 <= g.size()) {
    const std::uint16_t sprm = le16(g, i);
    const std::size_t op = i + 2;
    std::size_t size;
    if (sprm == 0xD608) {
      if (op + 2 > g.size()) return;
      size = std::size_t{le16(g, op)} + 1;
    } else {
      switch (sprm >> 13) {
        case 0: case 1: size = 1; break;
        case 2: case 4: case 5: size = 2; break;
        case 3: size = 4; break;
        case 7: size = 3; break;
        default:
          if (op >= g.size()) return;
          size = static_cast<unsigned char>(g[op]) + std::size_t{1};
          break;
      }
    }
    if (op + size > g.size()) return;
    if (sprm == 0x260A) ilvl = static_cast<std::uint8_t>(g[op]);
    if (sprm == 0x460B) ilfo = size >= 2 ? static_cast<std::int16_t>(le16(g, op)) : 0;
    i = op + size;
  }
}

}  // namespace

std::optional<std::pair<Level, std::size_t>> parse_lvl(std::string_view b, std::size_t p) {
  if (p > b.size() || b.size() - p < 28) return std::nullopt;
  Level lvl;
  lvl.start = static_cast<std::int32_t>(le32(b, p));
  lvl.format = static_cast<std::uint8_t>(b[p + 4]);
  lvl.no_restart = (static_cast<unsigned char>(b[p + 5]) & 0x08) != 0;
  for (std::size_t k = 0; k < 9; ++k) {
    const auto x = static_cast<unsigned char>(b[p + 6 + k]);
    if (x == 0) break;
    lvl.placeholders.push_back(x - 1u);
  }
  const std::size_t chpx = static_cast<unsigned char>(b[p + 24]), papx = static_cast<unsigned char>(b[p + 25]);
  lvl.restart_limit = static_cast<std::uint8_t>(b[p + 26]);
  const std::size_t xst = p + 28 + chpx + papx;
  if (xst + 2 > b.size()) return std::nullopt;
  const std::size_t cch = le16(b, xst);
  if (xst + 2 + 2 * cch > b.size()) return std::nullopt;
  lvl.number_text.reserve(cch);
  for (std::size_t k = 0; k < cch; ++k) lvl.number_text.push_back(static_cast<char16_t>(le16(b, xst + 2 + 2 * k)));
  return std::pair{std::move(lvl), 30 + chpx + papx + 2 * cch};
}

void ListNumbering::load_paragraphs(std::string_view wd, std::string_view table, const Fib& fib) {
  const std::string_view bte = pair_slice(wd, table, fib, 13);
  if (bte.size() >= 12 && (bte.size() - 4) % 8 == 0) {
    const std::size_t n = (bte.size() - 4) / 8;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t at = std::uint64_t{le32(bte, 4 * (n + 1) + 4 * k) & 0x3FFFFF} * 512;
      if (at + 512 > wd.size()) continue;
      const std::string_view page = wd.substr(static_cast<std::size_t>(at), 512);
      const unsigned cpara = static_cast<unsigned char>(page[511]);
      if (cpara < 1 || cpara > 29) continue;
      // Paragraphs of one page mostly share their properties: one PAPX is read once.
      std::size_t last_b = 0;
      bool last_read = false;
      std::int16_t ilfo = 0;
      std::uint8_t ilvl = 0;
      for (unsigned j = 0; j < cpara; ++j) {
        const std::size_t b = static_cast<unsigned char>(page[4 * (cpara + 1) + 13 * j]);
        if (b == 0) continue;
        if (b != last_b) {
          last_b = b;
          last_read = false;
          const std::size_t pos = 2 * b;
          std::size_t from, len;
          const std::size_t cb = static_cast<unsigned char>(page[pos]);
          if (cb != 0) {
            from = pos + 1;
            len = 2 * cb - 1;
          } else {
            if (pos + 1 >= 512) continue;
            from = pos + 2;
            len = 2 * std::size_t{static_cast<unsigned char>(page[pos + 1])};
          }
          if (from + len > 512 || len < 4) continue;
          ilfo = 0;
          ilvl = 0;
          walk_papx_sprms(page.substr(from + 2, len - 2), ilfo, ilvl);
          last_read = true;
        }
        if (!last_read) continue;
        const std::uint32_t start = le32(page, 4 * j), end = le32(page, 4 * (j + 1));
        if (end > start && ilfo > 0) paragraphs.push_back({start, end, ilfo, ilvl});
      }
    }
    std::stable_sort(paragraphs.begin(), paragraphs.end(),
                     [](const ParagraphRef& a, const ParagraphRef& b) { return a.start < b.start; });
  }
}

void ListNumbering::load_lists(std::string_view wd, std::string_view table, const Fib& fib) {
  const std::string_view lst = pair_tail(wd, table, fib, 73);
  if (lst.size() >= 2) {
    const std::size_t count = le16(lst, 0);
    std::vector<std::pair<std::int32_t, bool>> lstfs;  // lsid, simple
    for (std::size_t i = 0; i < count && 28 + 28 * i < lst.size(); ++i)
      lstfs.emplace_back(static_cast<std::int32_t>(le32(lst, 2 + 28 * i)),
                         (static_cast<unsigned char>(lst[28 + 28 * i]) & 1) != 0);
    std::size_t at = 2 + 28 * lstfs.size();
    for (const auto& [lsid, simple] : lstfs) {
      std::vector<Level> levels;
      const int want = simple ? 1 : 9;
      for (int k = 0; k < want; ++k) {
        auto r = parse_lvl(lst, at);
        if (!r) break;
        levels.push_back(std::move(r->first));
        at += r->second;
      }
      lists[lsid] = std::move(levels);
    }
  }
}

void ListNumbering::load_overrides(std::string_view wd, std::string_view table, const Fib& fib) {
  const std::string_view lfo = pair_tail(wd, table, fib, 74);
  if (lfo.size() > 3) {
    const std::uint64_t count = le32(lfo, 0);
    std::vector<Lfo> lfos;
    for (std::uint64_t i = 0; i < count && 16 + 16 * i < lfo.size(); ++i) {
      Lfo l;
      l.list_id = static_cast<std::int32_t>(le32(lfo, static_cast<std::size_t>(4 + 16 * i)));
      l.levels.resize(static_cast<unsigned char>(lfo[static_cast<std::size_t>(16 + 16 * i)]));
      lfos.push_back(std::move(l));
    }
    std::size_t at = 4 + 16 * lfos.size();
    for (auto& l : lfos) {
      const std::size_t want = l.levels.size();
      l.levels.clear();
      at += 4;
      for (std::size_t k = 0; k < want; ++k) {
        if (at > lfo.size() || lfo.size() - at < 8) break;
        LfoLevel lv;
        lv.start = static_cast<std::int32_t>(le32(lfo, at));
        const std::uint32_t bits = le32(lfo, at + 4);
        lv.index = static_cast<std::uint8_t>(bits & 0x0F);
        lv.start_at = (bits & 0x10) != 0;
        std::size_t next = at + 8;
        if (bits & 0x20) {
          auto r = parse_lvl(lfo, next);
          if (!r) break;
          lv.level = std::move(r->first);
          next += r->second;
        }
        l.levels.push_back(std::move(lv));
        at = next;
      }
      overrides.push_back(std::move(l));
    }
  }
}

ListNumbering ListNumbering::load(std::string_view wd, std::string_view table, const Fib& fib) {
  ListNumbering ln;
  ln.load_paragraphs(wd, table, fib);
  ln.load_lists(wd, table, fib);
  ln.load_overrides(wd, table, fib);
  return ln;
}

}  // namespace lists

namespace {

std::string_view format_name(std::uint8_t nfc) {
  switch (nfc) {
    case 1: return "upperRoman";
    case 2: return "lowerRoman";
    case 3: return "upperLetter";
    case 4: return "lowerLetter";
    case 22: return "decimalZero";
    case 23: return "bullet";
    default: return "decimal";
  }
}

// Unpaired surrogates become U+FFFD so the label stays whole text of its own.
std::u16string sanitize(const std::u16string& in) {
  std::u16string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char16_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      out.push_back(c);
      out.push_back(in[++i]);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Labels list_labels(std::string_view wd, std::string_view table, const Fib& fib,
                   const std::vector<ParagraphEnd>& ends, std::uint64_t ccp_text) {
  using lists::Level;
  // Without lists or overrides no paragraph gets a label: the paragraph properties, one
  // record per paragraph, are then left unread.
  lists::ListNumbering ln;
  ln.load_lists(wd, table, fib);
  ln.load_overrides(wd, table, fib);
  Labels out;
  if (ln.lists.empty() || ln.overrides.empty()) return out;
  ln.load_paragraphs(wd, table, fib);
  if (ln.paragraphs.empty()) return out;
  struct Counter {
    bool started = false;
    std::int64_t value = 0;
  };
  std::unordered_map<std::int32_t, std::array<Counter, 9>> counters;
  std::unordered_set<std::int16_t> used;
  for (std::size_t e = 0; e < ends.size(); ++e) {
    const auto [pos, f] = ends[e];
    if (pos >= ccp_text) break;
    const std::size_t key = e == 0 ? 0 : ends[e - 1].position + 1;
    auto it = std::upper_bound(ln.paragraphs.begin(), ln.paragraphs.end(), f,
                               [](std::uint32_t v, const lists::ParagraphRef& r) { return v < r.start; });
    if (it == ln.paragraphs.begin()) continue;
    --it;
    if (f >= it->end) continue;
    const std::int16_t ilfo = it->ilfo;
    if (ilfo < 1 || static_cast<std::size_t>(ilfo) > ln.overrides.size()) continue;
    const lists::Lfo& lfo = ln.overrides[static_cast<std::size_t>(ilfo) - 1];
    const auto list_it = ln.lists.find(lfo.list_id);
    if (list_it == ln.lists.end() || list_it->second.empty()) continue;
    const std::vector<Level>& levels = list_it->second;
    const std::size_t lvl = std::min<std::size_t>(it->ilvl, levels.size() - 1);
    auto override_of = [&](std::size_t l) -> const lists::LfoLevel* {
      for (const auto& o : lfo.levels)
        if (o.index == l) return &o;
      return nullptr;
    };
    auto effective = [&](std::size_t l) -> const Level* {
      const auto* o = override_of(l);
      if (o && o->level) return &*o->level;
      return l < levels.size() ? &levels[l] : nullptr;
    };
    auto& ctr = counters[lfo.list_id];
    for (std::size_t l = 0; l < levels.size() && l < 9; ++l) {
      const Level* el = effective(l);
      const std::size_t limit = (el && el->no_restart) ? el->restart_limit : l;
      if (lvl < limit) ctr[l] = Counter{};
    }
    const bool first_use = used.insert(ilfo).second;
    const Level* eff = effective(lvl);
    const auto* ov = override_of(lvl);
    if (first_use && ov && ov->start_at) ctr[lvl].value = ov->start;
    else ctr[lvl].value = ctr[lvl].started ? ctr[lvl].value + 1 : eff->start;
    ctr[lvl].started = true;

    std::u16string label;
    if (eff->format == 23) {
      label = u"\u2022";
    } else if (eff->format == 255 && eff->number_text.empty() && eff->placeholders.empty()) {
      continue;
    } else {
      for (std::size_t k = 0; k < eff->number_text.size(); ++k) {
        const char16_t unit = eff->number_text[k];
        if (std::find(eff->placeholders.begin(), eff->placeholders.end(), k) == eff->placeholders.end()) {
          label.push_back(unit);
          continue;
        }
        const std::size_t x = unit;
        const Level* lx = effective(x);
        if (!lx || lx->format == 23 || lx->format == 255) continue;
        const std::int64_t number = (x < 9 && ctr[x].started) ? ctr[x].value : lx->start;
        for (char c : number_format::format_number(format_name(lx->format), number))
          label.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
      }
    }
    label = sanitize(label);
    if (trim_ws(utf8::from_utf16(label)).empty()) continue;
    out[key] = std::move(label);
  }
  return out;
}

}  // namespace wux::text_extract::legacy_doc
