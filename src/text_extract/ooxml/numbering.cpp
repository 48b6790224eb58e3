/*
 * Reads list definitions and styles, then produces the label of each numbered paragraph.
 * load_definitions feeds XML events to DefinitionParser, which fills the abstract lists and their
 * instances, while load_styles links paragraph styles to instances. Both have to run before
 * next_label, which looks up the instance, advances its counters and fills in the level's text.
 * Counters are kept per abstract list, so instances that share one continue each other's count
 * unless they override the start.
 */
#include "src/text_extract/ooxml/numbering.h"

#include <limits>
#include <vector>

#include "src/text_extract/ooxml/number_format.h"
#include "src/text_extract/ooxml/package.h"

namespace wux::text_extract::ooxml::numbering {
namespace {

// Counters wrap rather than overflow: start - 1 followed by + 1 gives the start back even
// at the ends of the range.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  // Unsigned arithmetic wraps by definition, whereas signed overflow would be undefined behaviour.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Takes digits only; callers strip one sign first, so "+-5" is refused here.
std::optional<std::uint64_t> parse_magnitude(std::string_view s) {
  if (!digits_only(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether v * 10 + d would still fit, because after a wrap the result
    // could no longer be told from a valid one.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_signed(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = parse_magnitude(s);
  if (!m) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // The negative range reaches one further than the positive one: a magnitude of 2^63 is
    // accepted with '-' and refused without it. Subtracting from 0 in unsigned arithmetic avoids
    // negating a signed value that has no positive counterpart.
    if (*m > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *m);
  }
  if (*m > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*m);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return parse_magnitude(s);
}

std::optional<std::uint8_t> parse_u8(std::string_view s) {
  auto v = parse_unsigned(s);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

// The result can be used directly as an index into a level array; a missing, unreadable or too
// large value gives none.
std::optional<unsigned> level_index(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto v = parse_unsigned(*value);
  if (!v || *v >= kLevels) return std::nullopt;
  return static_cast<unsigned>(*v);
}

void DefinitionParser::start(const xml::Tag& tag) {
  std::string_view name = tag.local_name();
  if (name == "abstractNum") {
    // An element without an id clears the open entry, so that the levels following it are not
    // added to an earlier list.
    if (auto id = attr(tag, "abstractNumId")) abstract_.emplace(std::move(*id), Levels{});
    else abstract_.reset();
  } else if (name == "num") {
    if (auto id = attr(tag, "numId")) num_.emplace(std::move(*id), NumInstance{});
    else num_.reset();
  } else if (name == "abstractNumId") {
    if (num_) {
      if (auto v = attr(tag, "val")) num_->second.abstract_id = std::move(*v);
    }
  } else if (name == "lvlOverride") {
    auto idx = level_index(attr(tag, "ilvl"));
    // An override with an unusable level is not entered, and a "startOverride" inside it is then
    // ignored.
    in_override_ = idx.has_value();
    override_level_ = idx.value_or(0);
  } else if (name == "startOverride") {
    if (num_ && in_override_) {
      auto v = attr(tag, "val");
      if (auto n = v ? parse_signed(*v) : std::nullopt) num_->second.start_overrides[override_level_] = *n;
    }
  } else if (name == "lvl") {
    if (auto idx = level_index(attr(tag, "ilvl"))) level_.emplace(*idx, Level{});
    else level_.reset();
  } else if (level_) {
    Level& lv = level_->second;
    if (name == "start") {
      auto v = attr(tag, "val");
      // A start element whose value is missing or unreadable sets 0.
      lv.start = (v ? parse_signed(*v) : std::nullopt).value_or(0);
    } else if (name == "numFmt") {
      lv.format = attr(tag, "val").value_or("");
    } else if (name == "lvlText") {
      lv.text = attr(tag, "val").value_or("");
    } else if (name == "lvlRestart") {
      auto v = attr(tag, "val");
      // No value here means the usual rule, a restart after any shallower level; next_label tells
      // this apart from an explicit 0.
      lv.restart = v ? parse_unsigned(*v) : std::nullopt;
    }
  }
}

void DefinitionParser::end(std::string_view name, Numbering& numbering) {
  if (name == "abstractNum") {
    // Entries are stored only when their end tag arrives, complete with their levels. If an id
    // occurs twice, the later entry replaces the earlier one.
    if (abstract_) numbering.abstracts.insert_or_assign(std::move(abstract_->first), std::move(abstract_->second));
    abstract_.reset();
  } else if (name == "lvlOverride") {
    in_override_ = false;
  } else if (name == "lvl") {
    if (!level_) return;
    auto [index, level] = std::move(*level_);
    level_.reset();
    // The same "lvl" element serves both places: inside an override it belongs to the instance,
    // otherwise to the open abstract list. With neither open it is dropped.
    if (num_ && in_override_) num_->second.level_overrides.insert_or_assign(index, std::move(level));
    else if (abstract_) abstract_->second[index] = std::move(level);
  } else if (name == "num") {
    if (num_) numbering.nums.insert_or_assign(std::move(num_->first), std::move(num_->second));
    num_.reset();
  }
}

Status Numbering::load_definitions(std::string_view part) {
  DefinitionParser parser;
  xml::Reader reader(part);
  for (;;) {
    auto ev = reader.next();
    // Definitions completed before the error stay stored.
    if (!ev) return Err(malformed_xml(ev.error()));
    switch (ev->kind) {
      case xml::Kind::Eof: return Ok();
      case xml::Kind::Start: parser.start(ev->tag); break;
      case xml::Kind::Empty:
        // A self-closing tag has no end event, so both steps run here; without the second, an
        // empty "lvlOverride" would leave in_override_ set.
        parser.start(ev->tag);
        parser.end(ev->tag.local_name(), *this);
        break;
      case xml::Kind::End: parser.end(xml::local_name(ev->name), *this); break;
      default: break;
    }
  }
}

Status Numbering::load_styles(std::string_view part) {
  struct Style {
    std::optional<std::string> based_on;
    std::optional<std::string> num_id;
    bool has_ilvl = false;
    std::uint8_t ilvl = 0;
  };
  std::unordered_map<std::string, Style> styles;
  std::optional<std::pair<std::string, Style>> current;
  xml::Reader reader(part);
  for (bool more = true; more;) {
    auto ev = reader.next();
    if (!ev) return Err(malformed_xml(ev.error()));
    switch (ev->kind) {
      case xml::Kind::Eof: more = false; break;
      case xml::Kind::Start:
      case xml::Kind::Empty: {
        std::string_view name = ev->tag.local_name();
        if (name == "style") {
          current.reset();
          auto type = attr(ev->tag, "type");
          auto id = attr(ev->tag, "styleId");
          if (type && *type == "paragraph" && id) current.emplace(std::move(*id), Style{});
        } else if (current) {
          Style& st = current->second;
          if (name == "numId") {
            st.num_id = attr(ev->tag, "val");
          } else if (name == "basedOn") {
            st.based_on = attr(ev->tag, "val");
          } else if (name == "ilvl") {
            auto v = attr(ev->tag, "val");
            auto n = v ? parse_u8(*v) : std::nullopt;
            st.has_ilvl = n.has_value();
            st.ilvl = n.value_or(0);
          }
        }
        break;
      }
      case xml::Kind::End:
        if (xml::local_name(ev->name) == "style" && current) {
          styles.insert_or_assign(std::move(current->first), std::move(current->second));
          current.reset();
        }
        break;
      default: break;
    }
  }
  // Links are resolved after the whole part is read, since a style may be based on one that comes
  // later. A style without a numId takes the nearest one up its chain, together with the level
  // given there.
  for (const auto& [id, style] : styles) {
    const Style* at = &style;
    for (int step = 0; at; ++step) {
      if (at->num_id) {
        style_links.insert_or_assign(id, StyleLink{*at->num_id, at->has_ilvl ? at->ilvl : std::uint8_t{0}});
        break;
      }
      // Looks at the style and at most 15 ancestors, which also ends a chain that loops back on
      // itself.
      if (step == 15 || !at->based_on) break;
      auto next = styles.find(*at->based_on);
      at = next == styles.end() ? nullptr : &next->second;
    }
  }
  return Ok();
}

std::optional<std::string> Numbering::next_label(std::string_view num_id, std::uint8_t level_in) {
  auto ni = nums.find(std::string(num_id));
  if (ni == nums.end()) return std::nullopt;
  const NumInstance& inst = ni->second;
  auto ai = abstracts.find(inst.abstract_id);
  if (ai == abstracts.end()) return std::nullopt;
  const Levels& base = ai->second;
  std::array<const Level*, kLevels> levels;
  for (unsigned k = 0; k < kLevels; ++k) {
    auto o = inst.level_overrides.find(k);
    // An override replaces the level as a whole; its fields are not merged with those of the
    // abstract list.
    levels[k] = o != inst.level_overrides.end() ? &o->second : &base[k];
  }
  // The level in a document can be as high as 255; deeper ones are treated as the last.
  const unsigned level = std::min<unsigned>(level_in, kLevels - 1);

  auto ci = counters.find(inst.abstract_id);
  if (ci == counters.end()) {
    std::array<std::int64_t, kLevels> init;
    // A counter holds the last number used, so it begins one below the start: with start 1 it is
    // 0, and the first paragraph raises it to 1.
    for (unsigned k = 0; k < kLevels; ++k) init[k] = wrap_add(base[k].start, -1);
    ci = counters.emplace(inst.abstract_id, init).first;
  }
  auto& counter = ci->second;
  // Start overrides apply once, when an instance is first used. An override of 5 sets the counter
  // to 4, so the first label shows 5 and later paragraphs count on from there.
  if (started.insert(std::string(num_id)).second) {
    for (const auto& [k, v] : inst.start_overrides)
      if (k < kLevels) counter[k] = wrap_add(v, -1);
  }
  auto start_of = [&](unsigned k) {
    auto o = inst.start_overrides.find(k);
    return o != inst.start_overrides.end() ? o->second : levels[k]->start;
  };
  counter[level] = wrap_add(counter[level], 1);
  for (unsigned k = level + 1; k < kLevels; ++k) {
    const auto& r = levels[k]->restart;
    // `restart` counts levels from 1, while `level` counts from 0. A value of 1 lets this level
    // restart only after level 0 advances; 0 is not above any level, so the count runs on
    // throughout.
    if (r && *r <= level) continue;
    counter[k] = wrap_add(start_of(k), -1);
  }

  const Level& lv = *levels[level];
  // The counters have already moved by now, so a paragraph with a bullet or without a label still
  // counts.
  if (lv.format == "bullet") return std::string("\u2022");
  if (lv.format == "none" || lv.text.empty()) return std::nullopt;
  std::string out;
  const std::string& t = lv.text;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // "%1" to "%9" stand for levels 0 to 8, so kLevels must be at least 9. A '%' followed by
    // anything else is copied as it is.
    if (t[i] == '%' && i + 1 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9') {
      unsigned d = static_cast<unsigned>(t[i + 1] - '1');
      // A shallower level not used yet still stands one below its start and is shown as its start:
      // a first paragraph at level 1 with text "%1.%2" and starts of 1 gives "1.1", not "0.1".
      // Only the output is raised; the counter stays, so the first paragraph at level 0 still gets
      // 1.
      out += number_format::format_number(levels[d]->format, std::max(counter[d], start_of(d)));
      ++i;
    } else {
      out.push_back(t[i]);
    }
  }
  return out;
}

}  // namespace wux::text_extract::ooxml::numbering
