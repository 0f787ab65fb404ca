#pragma once
// Small readers and text routines that route handlers of several subsystems share. None of them
// keeps state, takes a lock or writes a file. The records and rules of one subsystem live in its
// own folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/error.hpp"
#include "foundation/text.hpp"
#include "foundation/utf8.hpp"

namespace rediru {

// ---- Text --------------------------------------------------------------------------------------

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
using fdn::utf8_lossy;
// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// The line rule: cut after every LF (a CR right before it goes too); what follows the last LF is a
// line only when not empty, and keeps a trailing CR. Nothing is trimmed.
// `next_text_line` walks `rest`, consuming the line it returns.
std::optional<std::string> next_text_line(std::string_view& rest);
std::vector<std::string> collect_lines(std::string_view text);
// Pieces between "/" characters, empty ones included; views into `text`.
std::vector<std::string_view> collect_lines_b(std::string_view text);

// ---- JSON lines --------------------------------------------------------------------------------

// One item per line: {"json": value} when the line is one complete JSON value, else {"raw": line}.
std::vector<fdn::json::Value> parse_jsonl_lines(const std::vector<std::string>& lines);
// The lines of a JSON-lines text that parse, in order; the others are skipped.
std::vector<fdn::json::Value> collect_tail_lines(std::string_view text);

// ---- Paths -------------------------------------------------------------------------------------

std::filesystem::path join_path3(const std::filesystem::path& base, const std::filesystem::path& a,
                                 const std::filesystem::path& b);
// True when the file system gives the metadata of the path (links followed).
bool path_exists(const std::filesystem::path& path);
// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// ---- Values ------------------------------------------------------------------------------------

// A JSON string holding a copy of `text`.
fdn::json::Value json_string_value(std::string_view text);

}  // namespace rediru
