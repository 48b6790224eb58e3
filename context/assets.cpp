/*
 * Answers page requests from a table of Brotli-compressed assets. serve cleans the URL path, tries
 * a short list of keys through the provider's get, and picks the media type from the contents
 * first, then from the extension. EmbeddedAssets::get finds the entry by its hash and unpacks it
 * afresh on each call. The table is held by reference and must outlive the EmbeddedAssets object.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>

#include "base/utf8.h"

namespace wux::context {

// The decoder gets the whole input at once and keeps its place between rounds, so each further
// round only has to offer more room for output.
std::optional<std::string> brotli_decompress(std::string_view packed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  // The minimum of 64 also keeps the growth working: an empty buffer would stay empty however
  // often it is doubled.
  std::string out(std::max<std::size_t>(packed.size(), 64), '\0');
  std::size_t avail_in = packed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
  std::size_t written = 0;
  for (;;) {
    std::size_t avail_out = out.size() - written;
    // Worked out anew in each round, because resize may have moved the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out now holds the room left over: with a buffer of 200 and 60 left, 140 bytes are
    // written so far.
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
      out.resize(written);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or a stream cut short
  }
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  // Declared outside the `if` because key may become a view of it and is still needed for the
  // lookup.
  std::string with_slash;
  if (key.empty() || key.front() != '/') {
    with_slash.reserve(key.size() + 1);
    with_slash.push_back('/');
    with_slash.append(key);
    key = with_slash;
  }
  const AssetEntry* e = find_asset(table_, key);
  if (!e || e->offset + e->size > table_.blob_size) return std::nullopt;
  return brotli_decompress(
      std::string_view(reinterpret_cast<const char*>(table_.blob) + e->offset, static_cast<std::size_t>(e->size)));
}

// The views point into the table's own memory, so they stay good as long as the table does;
// nothing is unpacked.
std::vector<std::pair<std::string_view, std::string_view>> EmbeddedAssets::list() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(table_.count);
  for (std::size_t i = 0; i < table_.count; ++i) {
    const AssetEntry& e = table_.entries[i];
    out.emplace_back(e.key, std::string_view(reinterpret_cast<const char*>(table_.blob) + e.offset,
                                             static_cast<std::size_t>(e.size)));
  }
  return out;
}

namespace {

bool starts(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
// The length test has to come first, since substr throws when the offset lies past the end.
bool at(std::string_view s, std::size_t off, std::string_view p) {
  return s.size() >= off + p.size() && s.substr(off, p.size()) == p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Specific signatures come before general ones: `ftypavif` would also pass the plain `ftyp` test
// and be called video/mp4. The `sv` suffix keeps NUL bytes in a literal; without it "\0asm" would
// become an empty prefix, which matches any contents.
std::string_view sniff_mime(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
  if (starts(b, "RIFF") && at(b, 8, "WEBP")) return "image/webp";
  if (starts(b, "RIFF") && at(b, 8, "WAVE")) return "audio/wav";
  if (at(b, 4, "ftypavif")) return "image/avif";
  if (at(b, 4, "ftyp")) return "video/mp4";
  if (starts(b, "\x00\x00\x01\x00"sv) && b.size() > 4) return "image/x-icon";
  if (starts(b, "\0asm"sv)) return "application/wasm";
  if (starts(b, "wOFF")) return "font/woff";
  if (starts(b, "wOF2")) return "font/woff2";
  if (starts(b, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts(b, "OTTO")) return "font/otf";
  if (starts(b, "%PDF-")) return "application/pdf";
  if (starts(b, "PK\x03\x04"sv)) return "application/zip";
  if (starts(b, "\x1F\x8B"sv)) return "application/gzip";
  if (starts(b, "glTF")) return "model/gltf-binary";
  if (starts(b, "ID3")) return "audio/mpeg";
  if (starts(b, "OggS")) return "audio/ogg";
  if (starts(b, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  return {};
}

// Looks at the last path segment only, so a dot in a folder name does not count: `v1.2/readme`
// gives nothing, while `lib/app.min.JS` gives text/javascript.
std::string_view mime_for_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kTable{{
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},  {"txt", "text/plain"},         {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},        {"ico", "image/x-icon"},
      {"avif", "image/avif"},       {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},           {"wasm", "application/wasm"},
      {"glb", "model/gltf-binary"}, {"onnx", "application/octet-stream"}, {"riv", "application/octet-stream"},
      {"lottie", "application/zip"}, {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"pdf", "application/pdf"},
  }};
  for (const auto& [e, m] : kTable)
    if (e == ext) return m;
  return {};
}

// Query and trailing slash go before decoding, so an encoded `%3F` stays part of the name.
// Example: `/a%20b/?x=1` becomes `/a%20b/`, then `/a%20b`, then `/a b`.
std::string normalise_request_path(std::string_view p) {
  if (const auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string bytes;
  bytes.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands, so `100%` is unchanged;
    // `%41` gives 4 * 16 + 1 = 65, the letter A.
    if (p[i] == '%' && i + 2 < p.size() && hex_value(p[i + 1]) >= 0 && hex_value(p[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(p[i + 1]) * 16 + hex_value(p[i + 2])));
      i += 2;
    } else {
      bytes.push_back(p[i]);
    }
  }
  return utf8::lossy(bytes);
}

// For `/settings` the keys tried are `settings`, `settings.html`, `settings/index.html` and
// `index.html`. An unknown path therefore gets the index page with status 200, and 404 is left for
// the case where that page cannot be read either.
platform::Response serve(const platform::AssetProvider& assets, std::string_view url_path) {
  std::string path = normalise_request_path(url_path);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& c : candidates) {
    auto body = assets.get(c);
    if (!body) continue;
    std::string_view mime = sniff_mime(*body);
    // The extension comes from the requested path, not from the key that was found: `settings`
    // answered by `settings.html` has none and ends at text/html.
    if (mime.empty()) mime = mime_for_extension(path);
    if (mime.empty()) mime = "text/html";
    return platform::Response{200, std::string(mime), std::move(*body)};
  }
  return platform::Response{404, "text/plain", "asset not found: " + path};
}

}  // namespace wux::context
