#pragma once
// The page's file commands.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::platform {
class Runtime;
}

namespace wux::text_extract::pool {
class CopyBudget;
}

namespace wux::file_ops {

// ---- numbered text reading ----

// Files above this size are not read as text.
inline constexpr std::uint64_t kTextReadLimit = 104857600;

// The file's extracted text as numbered lines "N\ttext", joined by line feeds, for the
// window of `limit` lines (default 2000) from line index `offset` (default 0).
Result<std::string> read_file_text(std::string_view path, std::optional<std::uint64_t> offset,
                                   std::optional<std::uint64_t> limit);

// The numbering and windowing step on its own.
std::string number_lines(std::string_view text, std::uint64_t offset, std::uint64_t limit);

// read_file_text's answer as the JSON text of its string, written in one pass over the text.
Result<std::string> read_file_text_json(std::string_view path, std::optional<std::uint64_t> offset,
                                        std::optional<std::uint64_t> limit);

// read_file_text_json taking the file's copy memory from `budget` in the turn of `caller`.
// When the copy's turn comes at once, the file is read here and the answer returned. Else
// nothing is returned: `later()` is called once for the function that takes the answer,
// given on a thread of the blocking pool; no thread waits for the turn.
using TextAnswer = std::function<void(Result<std::string>)>;
std::optional<Result<std::string>> read_file_text_json(const std::shared_ptr<text_extract::pool::CopyBudget>& budget,
                                                       std::string_view caller, std::string_view path,
                                                       std::optional<std::uint64_t> offset,
                                                       std::optional<std::uint64_t> limit,
                                                       const std::function<TextAnswer()>& later);

// The JSON text of number_lines' string, numbered and escaped in one pass; none when the
// window holds malformed UTF-8.
std::optional<std::string> number_lines_json(std::string_view text, std::uint64_t offset, std::uint64_t limit);

// ---- end of numbered text reading ----

// ---- writing, exact-string editing, raw access, pre-warming, diagnostics ----

inline constexpr std::string_view kLogTarget = "wux_agent_desktop_lib::file_ops";

// A file that takes its bytes as its reader reads them (a FIFO, a terminal) is written as it
// drains; the write fails with kWriteStalledText once nothing could be written for this long.
inline constexpr std::chrono::milliseconds kWriteStallLimit{30'000};
inline constexpr std::string_view kWriteStalledText = "write timed out: the file took no bytes for 30 seconds";

// Creates the missing folders above `path`, then writes `content` as the whole file. A file
// that takes its bytes slowly is waited for in this thread.
Status write_file(const std::string& path, std::string_view content);

// write_file for the page: a regular file is written at once; a file that takes its bytes
// slowly gets them as it drains, with no thread waiting meanwhile, and kWriteStallLimit is
// counted on the runtime's clock. `done` runs once, on this thread or a worker.
void write_file(platform::Runtime& rt, std::string path, std::string content, std::function<void(Status)> done);

// Replaces the first (or every) occurrence of `old_string`; "OK" when the file changed.
Result<std::string> edit_file(const std::string& path, std::string_view old_string, std::string_view new_string,
                              bool replace_all);

// edit_file whose write-back waits as write_file's does; `done` runs once.
void edit_file(platform::Runtime& rt, std::string path, std::string old_string, std::string new_string,
               bool replace_all, std::function<void(Result<std::string>)> done);

// The text after the replacement. An empty `old_string` occurs before every character
// and at the end.
std::string replace_text(std::string_view text, std::string_view old_string, std::string_view new_string,
                         bool replace_all);

// The whole file as base64; an empty file is refused after a warning line.
Result<std::string> read_file_base64(const std::string& path);

Result<std::uint64_t> file_size(const std::string& path);

// "folder", "file" or "unknown", following links.
Result<std::string> detect_local_path_kind(const std::string& path);

// What the diagnostics line says of a file.
struct FileFacts {
  std::uint64_t size = 0;
  std::optional<timespec> created;  // absent: the file system keeps no birth time
  timespec modified{};
  std::uint32_t flags = 0;  // the file-flags word
};

// Flags of the word, by their bit values.
inline constexpr std::uint32_t kUfCompressed = 0x20;
inline constexpr std::uint32_t kUfHidden = 0x8000;
inline constexpr std::uint32_t kSfDataless = 0x40000000;

// "unknown", "in-future" or the age in seconds with one decimal, e.g. "60.0s".
std::string age_text(const std::optional<timespec>& stamp, const timespec& now);

// "size={}B created_age={} modified_age={} st_flags=0x..[NAMES]".
std::string describe_facts(const FileFacts& facts, const timespec& now);

// The one-line description of the file for the log, or "metadata unavailable: {}".
std::string attachment_diagnostics(const std::string& path);

// Waits (up to five times `wait(400 ms)`) for an empty file to get content, then reads
// it once when it is at most `max_bytes`; the file's size.
Result<std::uint64_t> prewarm_file(const std::string& path, std::uint64_t max_bytes,
                                   const std::function<void(std::chrono::milliseconds)>& wait);

// Logs the file's diagnostics under the page's context text.
void log_attachment_diagnostics(const std::string& path, const std::string& context);

// ---- end of writing, editing, raw access, pre-warming, diagnostics ----

}  // namespace wux::file_ops
