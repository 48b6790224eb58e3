#pragma once
// Word 97-2003 documents: the FIB, the piece table, and the text of the main document,
// footnotes, endnotes, text boxes, and headers and footers.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "src/text_extract/legacy_doc/chp.h"
#include "src/text_extract/legacy_doc/compound_file.h"

namespace wux::text_extract::legacy_doc {

inline constexpr std::string_view kCorruptedMessage =
    "The .doc file appears to be corrupted (invalid Word binary structure).";
inline constexpr std::string_view kWord6Message =
    "This .doc file uses the Word 6/95 format, which is not supported. Ask the user to save it as .docx or PDF, "
    "then Read that file.";
inline constexpr std::string_view kPasswordMessage =
    "This document is password-protected, so its text cannot be extracted. Ask the user for an unprotected copy "
    "or a PDF export.";

struct Fib {
  std::vector<std::uint64_t> rg_lw;
  std::size_t pairs_offset = 0;
  std::size_t pair_count = 0;

  static Result<Fib> parse(std::string_view word_document);
  Result<std::pair<std::uint32_t, std::uint32_t>> pair(std::string_view word_document, std::size_t index) const;
  std::uint64_t lw(std::size_t index) const { return index < rg_lw.size() ? rg_lw[index] : 0; }
};

struct ParagraphEnd {
  std::size_t position;
  std::uint32_t offset;
};

struct PieceText {
  std::u16string text;  // 0xFFFF: a dropped character
  std::vector<std::uint8_t> vertical;
  std::vector<ParagraphEnd> paragraph_ends;
};

// Text position -> list label (UTF-16, unpaired surrogates already replaced).
using Labels = std::map<std::size_t, std::u16string>;

// The WordDocument stream's bytes where the file holds them, when they lie in several
// stretches of it: piece text is read from there, not from a gathered copy.
struct InFile {
  std::string_view file;
  std::vector<compound_file::Extent> extents;  // in stream order, from offset 0 without gaps

  // The stretch that holds the stream's byte `at`, one of the stream's.
  std::vector<compound_file::Extent>::const_iterator holding(std::uint64_t at) const {
    return std::upper_bound(extents.begin(), extents.end(), at,
                            [](std::uint64_t v, const compound_file::Extent& x) { return v < x.at; }) -
           1;
  }
};

Result<std::string> extract(const compound_file::CompoundFile& cf);
// The same from the streams themselves: `table_stream` gives the named table stream
// ("0Table" or "1Table"), nullopt when the file lacks it. It is asked only once the FIB
// has been checked.
Result<std::string> extract_streams(std::string_view word_document,
                                    const std::function<std::optional<std::string_view>(std::string_view)>& table_stream,
                                    const InFile* in_file = nullptr);
Result<std::string> read_stream(const compound_file::CompoundFile& cf, std::string_view name);
Result<std::uint16_t> u16_at(std::string_view word_document);
Result<std::string_view> slice(std::string_view table, std::uint32_t fc, std::uint32_t lcb);
// With `in_file` the characters are read from it; `word_document` then needs to hold all
// but the pieces' text.
Result<PieceText> piece_text(std::string_view word_document, std::string_view clx, const chp::CharFormatting& fmt,
                             const InFile* in_file = nullptr);
std::string render(std::u16string_view text, std::span<const std::uint8_t> vertical, const Labels* labels);
std::optional<std::string> embed_placeholder(std::u16string_view instruction);

}  // namespace wux::text_extract::legacy_doc
