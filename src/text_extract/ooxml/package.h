#pragma once
// An opened Office package (a ZIP archive of XML parts) and the XML helpers its readers share.
//
// Usage:
//   auto pkg = ooxml::Package::open(bytes);      // bytes outlive the package; error = reader text
//   pkg->has("word/document.xml");
//   auto part = pkg->read_part("xl/workbook.xml"); // Result<std::optional<std::string>>
//     error: message for the agent (corrupted entry, read fault, size limit, binary part)
//     nullopt: no such part; value: the part decoded as text
//   pkg->numbered_parts("xl/worksheets/sheet");   // normalized names, ascending number
//   auto rels = pkg->read_rels("xl/workbook.xml"); // id -> resolved target part name
//   ooxml::attr(tag, "val"); ooxml::rel_id(tag); ooxml::push_ref(out, ref_name);
//
// Part names match regardless of ASCII case, backslashes and leading slashes. Every read
// is capped at 64 MiB and all reads of one package share a 256 MiB budget.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "src/text_extract/ooxml/xml.h"
#include "src/text_extract/ooxml/zip.h"

namespace wux::text_extract::ooxml {

inline constexpr std::uint64_t kPartCap = 67'108'864;         // 64 MiB
inline constexpr std::uint64_t kPackageBudget = 268'435'456;  // 256 MiB

inline constexpr std::string_view kMalformedXml = "The Office file contains malformed XML: {}";
inline constexpr std::string_view kTooLarge =
    "The Office file is too large to extract (its contents expand beyond the size limit).";

// "The Office file contains malformed XML: " followed by the parser's description.
std::string malformed_xml(std::string_view parser_error);

// Backslashes to '/', leading '/' removed, ASCII letters lower-cased.
std::string normalize_name(std::string_view name);

// relationship id -> resolved target part name (not normalized)
using Relationships = std::unordered_map<std::string, std::string>;

class Package {
 public:
  // Opens the archive over the bytes (borrowed). The error is the archive reader's text.
  static Result<Package> open(std::string_view bytes);

  bool has(std::string_view name) const;
  Result<std::optional<std::string>> read_part(std::string_view name);
  std::vector<std::string> numbered_parts(std::string_view prefix) const;
  Result<Relationships> read_rels(std::string_view part_name);

  std::string_view bytes() const { return bytes_; }
  std::uint64_t budget() const { return budget_; }

 private:
  std::string_view bytes_;
  zip::Archive archive_;
  // normalized name -> index of the entry in the central directory (the later one wins)
  std::unordered_map<std::string, std::size_t> names_;
  std::uint64_t budget_ = kPackageBudget;

  explicit Package(std::string_view bytes, zip::Archive ar) : bytes_(bytes), archive_(std::move(ar)) {}
};

// Value of the first attribute whose local name is `local`, unescaped; nothing when there is
// none or when that attribute's escapes cannot be resolved.
std::optional<std::string> attr(const xml::Tag& tag, std::string_view local);

// Value of the first prefixed attribute whose local name is "id".
std::optional<std::string> rel_id(const xml::Tag& tag);

// Appends the character that the reference `name` (text between '&' and ';') stands for.
void push_ref(std::string& out, std::string_view name);

// Where a relationships part's Target points, seen from the folder of `source_part`.
std::string resolve_target(std::string_view source_part, std::string_view target);

// The relationships part of `part_name`: "{folder}/_rels/{file}.rels" or "_rels/{name}.rels".
std::string rels_part_name(std::string_view part_name);

}  // namespace wux::text_extract::ooxml
