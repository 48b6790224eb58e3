#pragma once
// Plain text of an undeclared encoding: byte-order marks, UTF-16 without a mark,
// UTF-8 (also slightly damaged), else the legacy encoding a detector guesses.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::text_extract::encoding {

// Success with the text, or the binary-file message for `path`.
Result<std::string> decode_text(std::string_view path, std::string_view bytes);

// The encoding of a Windows code page by its WHATWG name; windows-1252 when it has none.
std::string_view code_page_encoding(std::uint32_t code_page);

// The detector's guess for the whole content, as a WHATWG encoding name where one fits;
// `hint` is a region of two lower-case letters ("cn") or empty.
std::string detect(std::string_view bytes, std::string_view hint = {});

// The region of a locale tag: the segment after the first "-" or "_" when it is two
// ASCII letters, in lower case ("zh_CN" gives "cn", "zh-Hans-CN" none).
std::optional<std::string> locale_hint(std::string_view tag);

// Decodes one legacy encoding without byte-order-mark handling; each malformed
// sequence becomes U+FFFD. Not thread-safe: one per caller.
class Decoder {
 public:
  // Null when no converter exists for the name.
  static std::unique_ptr<Decoder> open(std::string_view name);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Appends the text as UTF-8; true when anything was replaced.
  bool decode_utf8(std::string_view bytes, std::string& out);
  // Appends the text as UTF-16 units.
  void decode_utf16(std::string_view bytes, std::u16string& out);
  // Appends the text of one piece of a text that arrives in pieces: a sequence split
  // between pieces is decoded whole; `last` ends the text (an unfinished sequence
  // becomes U+FFFD) and readies the decoder for the next one. True when anything was
  // replaced in this piece.
  bool decode_utf8_piece(std::string_view bytes, std::string& out, bool last);

 private:
  Decoder() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Seven-bit ISO-2022-JP text, which is also valid UTF-8, decoded; none when `bytes` is
// not such a text (no escape into JIS X 0208 or JIS X 0201 Roman, a byte above 0x7F, or a
// fault while decoding). Logs the decoding for `path` as decode_text does.
std::optional<std::string> seven_bit_iso_2022_jp(std::string_view path, std::string_view bytes);

// Well-formed UTF-8 holding no NUL and no escape byte (0x1B): text that decode_text
// returns as it is, unless it starts with a byte-order mark.
bool utf8_without_nul_or_escape(std::string_view bytes);

// Makes room for `extra` more bytes of a large text. Room of megabytes is asked for in
// huge pages: filling a fresh buffer costs more in page faults than in copying. The first
// `filled` bytes of the room, about to be written, are faulted in at once.
void reserve_text(std::string& text, std::size_t extra, std::size_t filled = 0);

// UTF-16 to UTF-8; unpaired surrogates and an odd last byte become U+FFFD.
std::string decode_utf16le(std::string_view bytes);
std::string decode_utf16be(std::string_view bytes);

}  // namespace wux::text_extract::encoding
