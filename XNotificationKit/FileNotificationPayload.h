#pragma once
// The record that describes one file card, as the page writes it in JSON.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "XNotificationKit/Host.h"

namespace xnk {

enum class DocumentType { pdf, word, markdown, text, ppt, excel, csv };

struct DocumentTypeInfo {
  DocumentType type;
  std::string_view raw_value;
  std::string_view label;
  Color color;
};

// In the order of the cases.
inline constexpr std::array<DocumentTypeInfo, 7> kDocumentTypes{{
    {DocumentType::pdf, "pdf", "PDF", Color::srgb(239, 68, 68)},
    {DocumentType::word, "word", "Word", Color::srgb(59, 130, 246)},
    {DocumentType::markdown, "markdown", "Markdown", Color::srgb(107, 114, 128)},
    {DocumentType::text, "text", "Text", Color::srgb(107, 114, 128)},
    {DocumentType::ppt, "ppt", "PPT", Color::srgb(249, 115, 22)},
    {DocumentType::excel, "excel", "Excel", Color::srgb(34, 197, 94)},
    {DocumentType::csv, "csv", "CSV", Color::srgb(34, 197, 94)},
}};

const DocumentTypeInfo& info(DocumentType t);
// Exact match of the raw value; none for any other text.
std::optional<DocumentType> document_type_from_raw(std::string_view raw);

struct FileItem {
  std::string id;
  std::string fileName;
  std::string filePath;
  DocumentType docType = DocumentType::pdf;
  std::string extension;
  bool operator==(const FileItem&) const = default;
};

struct DecodingError {
  std::string description;
};

struct FileNotificationPayload {
  std::vector<FileItem> files;
  std::optional<std::string> subtitle;
  std::optional<double> width;

  static std::expected<FileNotificationPayload, DecodingError> decode(std::string_view text);
  // The reader over the whole JSON tree, which `decode` leaves only the payloads of the usual
  // shape to its one-pass reader; both give the same for every text.
  static std::expected<FileNotificationPayload, DecodingError> decodeTree(std::string_view text);
  bool operator==(const FileNotificationPayload&) const = default;
};

}  // namespace xnk
