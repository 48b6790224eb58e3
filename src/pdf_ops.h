#pragma once
// The page's PDF commands: page text (poppler), page count and page subsets (qpdf).
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wux::text_extract::pool {
class CopyBudget;
class SharedBytes;
}

namespace wux::pdf_ops {

inline constexpr std::uint32_t kMaxPagesPerRead = 20;
// The largest PDF whose text is read (the bytes are held in memory while a helper works).
inline constexpr std::size_t kPdfReadLimit = 104857600;

// A loaded PDF (the object reader's document).
class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Loads and parses the PDF at `path`, refusing an encrypted one.
Result<Document> load(std::string_view path);
// As load, from a file already open for reading (taken over and closed); `path` words messages.
Result<Document> load_file(std::FILE* file, std::string_view path);
std::uint32_t page_count_of(const Document& doc);
// A new PDF holding pages start..min(end, total) of `doc`, which it consumes.
Result<std::string> extract_range(Document doc, std::uint32_t start, std::uint32_t end);

// Right-trims lines, keeps one blank line per run, trims both ends.
std::string normalize_page_text(std::string_view text);

struct PageTexts {
  std::uint32_t total = 0;          // pages of the document
  std::vector<std::string> pages;   // normalised texts of the pages read, in page order
  // The extractor reported a problem while it read the pages (not while it loaded the
  // document): it may have repaired the document on the way, so what later pages read
  // can depend on the pages read before them.
  bool reported = false;
};
// Page text of a whole document held in memory. An error is the extractor's description;
// a fault of the extractor escapes as an exception. With `parts` above 1 only share `part`
// of the pages is read: pages start + part, start + part + parts, ... up to the last.
Result<PageTexts> page_texts(std::string_view bytes, std::uint32_t start, std::uint32_t end, std::uint32_t part = 0,
                             std::uint32_t parts = 1);

// Refusal texts shared by the commands.
std::string invalid_range_message(std::uint32_t start, std::uint32_t end);
std::string past_end_message(std::uint32_t start, std::uint32_t end, std::uint32_t total);
inline constexpr std::string_view kNoPages = "PDF has no pages";
inline constexpr std::string_view kTextCrashed = "PDF text extraction crashed on this file (malformed or unsupported PDF)";

// The blocking parts of the three commands. Each returns the reply value or an error text.
// pdf_extract_text: (pages, total, last). pdf_extract_pages: (base64, total, last).
struct TextReply {
  std::vector<std::string> pages;
  std::uint32_t total = 0, last = 0;
};
Result<TextReply> extract_text_command(std::string_view path, std::uint32_t start, std::uint32_t end);
// extract_text_command taking the file's copy memory from `budget` in the turn of `caller`;
// `done` runs once, on a thread of the blocking pool. No thread waits for the turn.
void extract_text_command(const std::shared_ptr<text_extract::pool::CopyBudget>& budget, std::string caller,
                          std::string path, std::uint32_t start, std::uint32_t end,
                          std::function<void(Result<TextReply>)> done);
Result<std::uint32_t> page_count_command(std::string_view path);
struct PagesReply {
  std::string base64;
  std::uint32_t total = 0, last = 0;
};
Result<PagesReply> extract_pages_command(std::string_view path, std::uint32_t start, std::uint32_t end);

}  // namespace wux::pdf_ops
