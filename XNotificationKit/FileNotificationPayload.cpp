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

// One pass over the text without building its tree, for payloads of the usual shape: a root
// object whose "files" are objects with text in the five members of a file, a "subtitle" of
// text or null, a "width" of a number or null, and other members of plain values anywhere.
// It gives up on anything else (another shape, a top-level member given twice, a file
// lacking a member, a reader error), and the tree reader then decides; where it does not
// give up, it ends with what the tree reader ends with.
class PlainPayloadReader final : public nlohmann::json_sax<json> {
 public:
  FileNotificationPayload payload;
  bool complete = false;

  bool null() override { return plain(Value::Null); }
  bool boolean(bool) override { return plain(Value::Other); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t& v) override {
    if (where_ == Where::Root && rootKey_ == RootKey::Subtitle) {
      payload.subtitle = std::move(v);
      return true;
    }
    if (where_ == Where::Item && itemKey_ < kItemKeys) {
      std::string* fields[kItemKeys] = {&item_.id, &item_.fileName, &item_.filePath, &docType_, &item_.extension};
      *fields[itemKey_] = std::move(v);
      seen_ |= 1u << itemKey_;
      return true;
    }
    return plain(Value::Other);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (where_ == Where::Top) {
      where_ = Where::Root;
      return true;
    }
    if (where_ != Where::Files) return false;
    item_ = {};
    docType_.clear();
    seen_ = 0;
    where_ = Where::Item;
    return true;
  }
  bool key(string_t& k) override {
    if (where_ == Where::Item) {
      static constexpr std::string_view names[kItemKeys] = {"id", "fileName", "filePath", "docType", "extension"};
      itemKey_ = kItemKeys;
      for (unsigned i = 0; i < kItemKeys; ++i)
        if (k == names[i]) itemKey_ = i;
      return true;
    }
    rootKey_ = k == "files" ? RootKey::Files : k == "subtitle" ? RootKey::Subtitle : k == "width" ? RootKey::Width
                                                                                               : RootKey::Other;
    if (rootKey_ == RootKey::Other) return true;
    const unsigned bit = 1u << static_cast<unsigned>(rootKey_);
    if (rootSeen_ & bit) return false;
    rootSeen_ |= bit;
    return true;
  }
  bool end_object() override {
    if (where_ == Where::Root) {
      where_ = Where::Done;
      complete = (rootSeen_ & (1u << static_cast<unsigned>(RootKey::Files))) != 0;
      return complete;
    }
    const auto type = document_type_from_raw(docType_);
    if (seen_ != (1u << kItemKeys) - 1 || !type) return false;
    item_.docType = *type;
    payload.files.push_back(std::move(item_));
    where_ = Where::Files;
    return true;
  }
  bool start_array(std::size_t) override {
    if (where_ != Where::Root || rootKey_ != RootKey::Files) return false;
    where_ = Where::Files;
    return true;
  }
  bool end_array() override {
    where_ = Where::Root;
    rootKey_ = RootKey::Other;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Where { Top, Root, Files, Item, Done };
  enum class RootKey : unsigned { Files, Subtitle, Width, Other };
  enum class Value { Null, Number, Other };
  static constexpr unsigned kItemKeys = 5;

  bool number(double v) {
    if (where_ == Where::Root && rootKey_ == RootKey::Width) {
      payload.width = v;
      return true;
    }
    return plain(Value::Number);
  }
  // A plain value in a member the reader does not know, or null where the payload allows it.
  bool plain(Value v) {
    if (where_ == Where::Root) {
      if (rootKey_ == RootKey::Other) return true;
      return v == Value::Null && rootKey_ != RootKey::Files;  // an absent subtitle or width
    }
    return where_ == Where::Item && itemKey_ == kItemKeys;
  }

  Where where_ = Where::Top;
  RootKey rootKey_ = RootKey::Other;
  unsigned rootSeen_ = 0;
  FileItem item_;
  std::string docType_;
  unsigned itemKey_ = kItemKeys;
  unsigned seen_ = 0;
};

std::optional<FileNotificationPayload> decode_plain(std::string_view text) {
  PlainPayloadReader reader;
  // No file takes fewer than 68 bytes of text with its comma, so the list never grows
  // (and moves) while it is read; the room it does not use is never touched.
  reader.payload.files.reserve(text.size() / 68 + 1);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true) ||
        !reader.complete)
      return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::move(reader.payload);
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
  // A long file list costs its tree several times over what reading it in one pass does.
  if (auto plain = decode_plain(text)) return std::move(*plain);
  return decodeTree(text);
}

std::expected<FileNotificationPayload, DecodingError> FileNotificationPayload::decodeTree(std::string_view text) {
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
