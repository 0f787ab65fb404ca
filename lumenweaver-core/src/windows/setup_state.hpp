#pragma once
// The setup state a workbench kind keeps across shell restarts: one JSON object per kind in
// "desktop-setup-state-<kind>.json" directly inside the shell's data folder. The shell stores what the
// page sends and never acts on it; `completed`, `reason` and `updatedAt` come first, the page's own
// members follow in the order they first appeared, each keeping its place when its value changes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace lwcore {

// {"completed": false, "reason": "", "updatedAt": null}, in this order.
fdn::json::Value default_setup_state();

// The defaults with the members of `content` laid over them in file order, when it is a JSON object;
// anything else (no content, broken JSON, another value) gives the defaults. `completed` is then the
// truth of its value.
fdn::json::Value parse_setup_state(std::optional<std::string_view> content);

// A value read as a yes or no: null false, a boolean itself, a number when not zero, a text when not
// empty, an array or object true.
bool json_truth(const fdn::json::Value& value);

// The payload's members over `state`: all but `completed`, `reason` and `updatedAt` copied; `completed`
// as its truth; `reason` only when it is text. A payload that is not an object changes nothing.
void apply_setup_payload(fdn::json::Value& state, const std::optional<fdn::json::Value>& payload);

std::filesystem::path setup_state_file(const std::filesystem::path& data_dir, std::string_view kind);

// The file's state; a missing, unreadable (beyond 1 MiB, not a regular file) or malformed file gives the
// defaults.
fdn::json::Value load_setup_state(const std::filesystem::path& data_dir, std::string_view kind);

// The payload laid over the file's state with `updatedAt` now (UTC with milliseconds), written whole
// (two-space indentation and a final line feed) by an atomic replace. A failed write is only logged
// ("desktop setup state write failed: <cause>"): the new state is returned either way.
fdn::json::Value store_setup_state(const std::filesystem::path& data_dir, std::string_view kind,
                                   const std::optional<fdn::json::Value>& payload);

}  // namespace lwcore
