#include "XNotificationKit/FileNotificationPayload.h"

#include <nlohmann/json.hpp>

#include "XNotificationKit/Text.h"
#include "base/json.h"

namespace xnk {

namespace {

using nlohmann::json;

const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::binary: return "binary data";
    case json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

// The error texts name the coding path of the value, as `files[1].docType`.
DecodingError key_not_found(const std::string& path, std::string_view key) {
  return {"keyNotFound: no value associated with key \"" + std::string(key) + "\"" +
          (path.empty() ? std::string() : " at " + path)};
}
DecodingError value_not_found(const std::string& path, std::string_view expected) {
  return {"valueNotFound: expected " + std::string(expected) + " at " + path + " but found null instead"};
}
DecodingError type_mismatch(const std::string& path, std::string_view expected, const json& found) {
  return {"typeMismatch: expected " + std::string(expected) + (path.empty() ? std::string() : " at " + path) +
          " but found " + type_name(found) + " instead"};
}

std::string member_path(const std::string& base, std::string_view key) {
  return base.empty() ? std::string(key) : base + "." + std::string(key);
}

std::expected<std::string, DecodingError> required_string(const json& obj, const std::string& base, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(key_not_found(base, key));
  const std::string path = member_path(base, key);
  if (it->is_null()) return std::unexpected(value_not_found(path, "a string"));
  if (!it->is_string()) return std::unexpected(type_mismatch(path, "a string", *it));
  return it->get<std::string>();
}

std::expected<FileItem, DecodingError> decode_item(const json& v, const std::string& path) {
  if (v.is_null()) return std::unexpected(value_not_found(path, "an object"));
  if (!v.is_object()) return std::unexpected(type_mismatch(path, "an object", v));
  FileItem item;
  auto id = required_string(v, path, "id");
  WUX_TRY(id);
  auto name = required_string(v, path, "fileName");
  WUX_TRY(name);
  auto file_path = required_string(v, path, "filePath");
  WUX_TRY(file_path);
  auto doc = required_string(v, path, "docType");
  WUX_TRY(doc);
  auto type = document_type_from_raw(*doc);
  if (!type)
    return std::unexpected(DecodingError{"dataCorrupted at " + member_path(path, "docType") +
                                         ": cannot initialize DocumentType from invalid String value " + *doc});
  auto ext = required_string(v, path, "extension");
  WUX_TRY(ext);
  item.id = std::move(*id);
  item.fileName = std::move(*name);
  item.filePath = std::move(*file_path);
  item.docType = *type;
  item.extension = std::move(*ext);
  return item;
}

}  // namespace

const DocumentTypeInfo& info(DocumentType t) { return kDocumentTypes[static_cast<std::size_t>(t)]; }

std::optional<DocumentType> document_type_from_raw(std::string_view raw) {
  for (const auto& d : kDocumentTypes)
    if (d.raw_value == raw) return d.type;
  return std::nullopt;
}

std::expected<FileNotificationPayload, DecodingError> FileNotificationPayload::decode(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(DecodingError{"payload string is not valid UTF-8"});
  // The shared reader: a number no double holds and nesting past its bound are refusals
  // like any other text that is not JSON, never an exception.
  auto parsed = wux::parse_json(text);
  if (!parsed)
    return std::unexpected(DecodingError{"dataCorrupted: the given data was not valid JSON: " + parsed.error()});
  const json& root = *parsed;
  if (!root.is_object()) return std::unexpected(type_mismatch("", "an object", root));

  FileNotificationPayload p;
  auto files = root.find("files");
  if (files == root.end()) return std::unexpected(key_not_found("", "files"));
  if (files->is_null()) return std::unexpected(value_not_found("files", "an array"));
  if (!files->is_array()) return std::unexpected(type_mismatch("files", "an array", *files));
  p.files.reserve(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    auto item = decode_item((*files)[i], "files[" + std::to_string(i) + "]");
    WUX_TRY(item);
    p.files.push_back(std::move(*item));
  }

  if (auto s = root.find("subtitle"); s != root.end() && !s->is_null()) {
    if (!s->is_string()) return std::unexpected(type_mismatch("subtitle", "a string", *s));
    p.subtitle = s->get<std::string>();
  }
  if (auto w = root.find("width"); w != root.end() && !w->is_null()) {
    if (!w->is_number()) return std::unexpected(type_mismatch("width", "a number", *w));
    p.width = w->get<double>();
  }
  return p;
}

}  // namespace xnk
