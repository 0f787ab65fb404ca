#pragma once
// Small readers and text routines that route handlers of several subsystems share. None of them
// keeps state, takes a lock or writes a file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/error.hpp"
#include "foundation/utf8.hpp"

namespace rediru {

// ---- Text --------------------------------------------------------------------------------------

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
using fdn::utf8_lossy;
// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);
// Leading and trailing Unicode white space removed.
std::string_view trim_white_space(std::string_view text);

// The line rule: cut after every LF (a CR right before it goes too); what follows the last LF is a
// line only when not empty, and keeps a trailing CR. Nothing is trimmed.
// `next_text_line` walks `rest`, consuming the line it returns.
std::optional<std::string> next_text_line(std::string_view& rest);
std::vector<std::string> collect_lines(std::string_view text);
// Archive entry listing: lines trimmed, empty ones dropped, "\" turned into "/".
std::vector<std::string> collect_text_lines(std::string_view listing);
// `git diff --name-status` output: one {"path","status"} object per line that holds a TAB.
std::vector<fdn::json::Value> collect_diff_entries(std::string_view output);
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

// Names in `folder` ending in ".vx", ".sc" or ".dov" (the project source files) that hold a
// non-ASCII character, as "<label>/<name>", in listing order. Unreadable entries (or folder) are
// skipped.
std::vector<std::string> collect_dir_entries(const std::filesystem::path& folder, std::string_view label);

// ---- Records and items -------------------------------------------------------------------------

// A JSON string holding a copy of `text`.
fdn::json::Value json_string_value(std::string_view text);

// State of a persisted lease record that has none.
std::string default_lease_state();

// One app instance of the app-instance projection.
struct ProjectionItem {
    std::string appId;
    std::string instanceId;
    std::string status;
};
fdn::Result<ProjectionItem> decode_projection_item(const fdn::json::Value& item);

struct RestoredApp {
    std::string app_id;
    std::string category;
    std::filesystem::path from;
    std::filesystem::path to;
};
struct ArchivedApp {
    std::filesystem::path from;
    std::filesystem::path to;
    std::string category;
    fdn::json::Value entry;  // the catalog entry taken out of the catalog
};
// {"appId","category","from","to"} per app, same order.
std::vector<fdn::json::Value> format_restore_items(const std::vector<RestoredApp>& apps);
// Same, with "appId" copied from the catalog entry (null when it has none).
std::vector<fdn::json::Value> archived_entry_json(const std::vector<ArchivedApp>& apps);

}  // namespace rediru
