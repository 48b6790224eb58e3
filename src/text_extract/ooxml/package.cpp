/*
 * Indexes the entries of an opened archive by normalized name and serves its parts as decoded
 * text, charging what it reads to one budget shared by the package. The name lookups go through
 * normalize_name, so callers may pass a name in any case or with either slash. Relationship files
 * are read on top of read_part: rels_part_name finds the file, and resolve_target turns its
 * targets into names that can go back into read_part. The free functions at the end pull attribute
 * values and character references out of XML events for the other readers.
 */
#include "src/text_extract/ooxml/package.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"
#include "src/text_extract/encoding.h"

namespace wux::text_extract::ooxml {
namespace {

// Digits with at most one leading '+', no overflow.
std::optional<std::uint64_t> parse_part_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so v * 10 + d cannot wrap. With v at 1844674407370955161 a
    // further digit 5 gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// True when the text decoder would give these bytes back unchanged: well-formed UTF-8
// without a byte-order mark, NUL or escape byte. Such a part skips the decoder's copy.
bool plain_utf8(std::string_view s) {
  constexpr std::uint64_t kLow = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // Tests eight bytes at once for a zero byte: subtracting 1 from 0x00 borrows and sets the high
  // bit, and ~w drops bytes whose high bit was set already. XOR with a word of repeated 0x1B turns
  // an escape byte into zero, so the same test finds both.
  auto has_zero = [&](std::uint64_t w) { return ((w - kLow) & ~w & kHigh) != 0; };
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return false;
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A word holding anything but harmless ASCII is left to the byte step below, which settles
      // one character and then lets the fast loop try again from the new position.
      if ((w & kHigh) || has_zero(w) || has_zero(w ^ (kLow * 0x1B))) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (b == 0 || b == 0x1B) return false;
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8::quick_sequence_length(s, i, bad);
    // A length of 0 means no sequence was accepted here, and it must end the scan because i would
    // otherwise stop advancing.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string malformed_xml(std::string_view parser_error) {
  return fmt::format(fmt::runtime(kMalformedXml), parser_error);
}

// "\Word\Document.XML" becomes "word/document.xml". Index keys and looked-up names must both pass
// through here, or they would not meet.
std::string normalize_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  std::size_t lead = out.find_first_not_of('/');
  out.erase(0, lead == std::string::npos ? out.size() : lead);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<Package> Package::open(std::string_view bytes) {
  auto ar = zip::Archive::open(bytes);
  WUX_TRY(ar);
  Package pkg(bytes, std::move(*ar));
  // Taken from the package's own archive, because ar has been moved from by now. The positions
  // stored in names_ are the ones read_part later hands to archive_.read.
  const auto& entries = pkg.archive_.entries();
  pkg.names_.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) pkg.names_[normalize_name(entries[i].name)] = i;
  return pkg;
}

bool Package::has(std::string_view name) const { return names_.contains(normalize_name(name)); }

Result<std::optional<std::string>> Package::read_part(std::string_view name) {
  auto it = names_.find(normalize_name(name));
  if (it == names_.end()) return std::optional<std::string>{};
  // The smaller limit applies: with 10 MiB of budget left, a part may expand to 10 MiB and not to
  // kPartCap.
  const std::uint64_t cap = std::min(budget_, kPartCap);
  auto got = archive_.read(it->second, cap);
  if (!got) {
    if (got.error().kind == zip::ReadError::Kind::Open)
      return Err(fmt::format("The Office file appears to be corrupted: {}", got.error().text));
    return Err(fmt::format("Failed to read {} from the Office file: {}", name, got.error().text));
  }
  if (got->over_limit) return Err(std::string(kTooLarge));
  // Cannot wrap below zero as long as the archive flags whatever exceeds cap, since that case has
  // returned above. The charge is the size before decoding, and reading the same part twice is
  // charged twice.
  budget_ -= got->data.size();
  // Plain text is moved out, which spares a second copy of a part that may be tens of megabytes.
  if (plain_utf8(got->data)) return std::optional<std::string>(std::move(got->data));
  auto text = encoding::decode_text(name, got->data);
  WUX_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

// The prefix is compared with normalized keys as it stands, so it must be lower-case with forward
// slashes. For "ppt/slides/slide" the key "ppt/slides/slide12.xml" yields 12, and the numeric sort
// puts slide2 before slide10.
std::vector<std::string> Package::numbered_parts(std::string_view prefix) const {
  std::vector<std::pair<std::uint64_t, std::string_view>> found;
  for (const auto& [key, index] : names_) {
    std::string_view k = key;
    // The length test keeps prefix and ".xml" from overlapping, so the subtraction on the next
    // line cannot wrap. A key with nothing between them passes here but fails to parse as a
    // number.
    if (k.size() < prefix.size() + 4 || !k.starts_with(prefix) || !k.ends_with(".xml")) continue;
    auto n = parse_part_number(k.substr(prefix.size(), k.size() - prefix.size() - 4));
    if (n) found.emplace_back(*n, k);
  }
  // Equal numbers (slide1 and slide01) have no defined order; the name keeps runs repeatable.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [n, k] : found) out.emplace_back(k);
  return out;
}

std::string rels_part_name(std::string_view part_name) {
  std::size_t slash = part_name.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part_name);
  // A slash at the front means the root folder. The general form below would give "/_rels/..."
  // with a leading slash.
  if (slash == 0) return fmt::format("_rels/{}.rels", part_name.substr(1));
  return fmt::format("{}/_rels/{}.rels", part_name.substr(0, slash), part_name.substr(slash + 1));
}

// From "ppt/slides/slide1.xml" the target "../media/a.png" starts with the segments ppt and
// slides, drops slides, and ends as "ppt/media/a.png". A target with a leading slash counts from
// the package root and is returned without resolving "." or "..".
std::string resolve_target(std::string_view source_part, std::string_view target) {
  if (!target.empty() && target[0] == '/') return std::string(target.substr(1));
  std::vector<std::string_view> segs;
  std::size_t slash = source_part.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : source_part.substr(0, slash);
  auto split = [](std::string_view s, auto&& each) {
    std::size_t at = 0;
    // The bound includes s.size(), so an empty string or a trailing slash yields one last empty
    // segment, which both callbacks ignore.
    while (at <= s.size()) {
      std::size_t next = s.find('/', at);
      if (next == std::string_view::npos) next = s.size();
      each(s.substr(at, next - at));
      at = next + 1;
    }
  };
  split(folder, [&](std::string_view seg) {
    if (!seg.empty()) segs.push_back(seg);
  });
  split(target, [&](std::string_view seg) {
    if (seg.empty() || seg == ".") return;
    if (seg == "..") {
      // A ".." at the root is dropped, so the result cannot climb out of the package.
      if (!segs.empty()) segs.pop_back();
      return;
    }
    segs.push_back(seg);
  });
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out.push_back('/');
    out.append(segs[i]);
  }
  return out;
}

Result<Relationships> Package::read_rels(std::string_view part_name) {
  auto part = read_part(rels_part_name(part_name));
  WUX_TRY(part);
  Relationships rels;
  // A part without a relationships file simply has no relationships, and callers get an empty map
  // instead of an error.
  if (!*part) return rels;
  xml::Reader reader(**part);
  for (;;) {
    auto ev = reader.next();
    if (!ev) return Err(malformed_xml(ev.error()));
    if (ev->kind == xml::Kind::Eof) break;
    if (ev->kind != xml::Kind::Start && ev->kind != xml::Kind::Empty) continue;
    if (ev->tag.local_name() != "Relationship") continue;
    auto mode = attr(ev->tag, "TargetMode");
    // External targets lie outside the package, so they must not be resolved to part names.
    if (mode && *mode == "External") continue;
    auto id = attr(ev->tag, "Id");
    auto target = attr(ev->tag, "Target");
    if (!id || !target) continue;
    // Resolved against the folder of the source part, not the _rels folder. A repeated Id keeps
    // the last target.
    rels.insert_or_assign(std::move(*id), resolve_target(part_name, *target));
  }
  return rels;
}

std::optional<std::string> attr(const xml::Tag& tag, std::string_view local) {
  auto it = tag.attributes();
  while (auto a = it.next()) {
    if (a->local_name() == local) return xml::unescape(a->raw_value);
  }
  return std::nullopt;
}

std::optional<std::string> rel_id(const xml::Tag& tag) {
  auto it = tag.attributes();
  while (auto a = it.next()) {
    std::size_t colon = a->name.find(':');
    // Requires a prefix but accepts whichever one the file uses: for id="256" r:id="rId2" the
    // first attribute is passed over and the result is "rId2".
    if (colon != std::string_view::npos && a->name.substr(colon + 1) == "id") return xml::unescape(a->raw_value);
  }
  return std::nullopt;
}

// A reference that is neither numeric nor predefined adds nothing, so the text around it closes
// up.
void push_ref(std::string& out, std::string_view name) {
  if (!utf8::valid(name)) return;
  if (auto c = xml::numeric_ref(name)) {
    utf8::append(out, *c);
    return;
  }
  if (auto p = xml::predefined_ref(name)) out.push_back(*p);
}

}  // namespace wux::text_extract::ooxml
