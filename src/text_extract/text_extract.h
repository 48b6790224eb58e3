#pragma once
// The extraction entry and the small text helpers that every document reader shares.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::text_extract {

// Document text is cut at 8 MiB of UTF-8.
inline constexpr std::size_t kDocumentTextLimit = 8388608;

// A line feed and the notice line: 71 bytes.
extern const std::string_view kTruncationNotice;

// Turns a file's whole content into text for the agent. The reader is chosen by the
// first bytes; a failure is a message for the agent. `path` only words messages.
Result<std::string> extract_document(std::string_view path, std::string_view bytes);

// Content that extract_document gives back as it is: no document signature and no
// byte-order mark at its start, and well-formed UTF-8 with no NUL or escape byte (so no
// seven-bit ISO-2022-JP) throughout. A reader of such a file needs no helper and no copy:
// its lines are its text. own_text_start is asked of the first 5 bytes or more, or of all
// there are when there are fewer; own_text_piece of every piece, cut between characters.
bool own_text_start(std::string_view first);
bool own_text_piece(std::string_view piece);

// Cuts `text` to the last character boundary at or below the limit and appends the
// notice when it is longer than the limit.
std::string cap_text(std::string text);

// Appends "\n\n--- title ---\nbody" when the trimmed body is not blank, after removing
// the trailing white space of `out`.
void append_section(std::string& out, std::string_view title, std::string_view body);

// Right-trims every line, keeps at most two blank lines in a row, trims both ends.
std::string tidy(std::string_view text);
// What tidy gives, made in the text's own buffer: no second copy of a large text.
void tidy_in_place(std::string& text);

// Trimmed non-blank lines, first occurrences only, joined by line feeds.
std::string unique_lines(std::string_view text);

// The refusal for content that is not text, labelled by the file's extension.
std::string binary_file_message(std::string_view path);

// The refusal for a legacy format we do not read.
std::string legacy_office_message(std::string_view kind, std::string_view modern_extension);

// Unicode White_Space trimming of UTF-8 text.
std::string_view trim_ws(std::string_view text);
std::string_view trim_ws_start(std::string_view text);
std::string_view trim_ws_end(std::string_view text);
// Decodes one code point at `i` (advancing it); ill-formed bytes give U+FFFD, one byte at a time.
char32_t next_code_point(std::string_view text, std::size_t& i);
bool is_white_space(char32_t c);

}  // namespace wux::text_extract
