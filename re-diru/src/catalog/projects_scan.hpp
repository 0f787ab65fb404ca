#pragma once
// The projects document: every project folder under the projects root with its identity, sources,
// naming findings (names must be English-only) and bucket, plus the count per bucket. It reads the
// file system only, never fails and keeps nothing between calls.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "service_core/environment.hpp"

namespace rediru {

// The projects root: `configured` (lwProjectsRoot) when not empty, else "Documents/LWProjects"
// under the home folder.
std::string projects_root(const Environment& env, std::string_view configured);

// {"available":true,"buckets":{...},"count":N,"projects":[...],"source":root}, or
// {"available":false,"error":...,"source":root} when the root cannot be listed, or a project's name
// cannot be judged (the name rules' error: ICU could not be loaded).
fdn::json::Value scan_lw_projects(const Environment& env, std::string_view configured_root);

// Names in `folder` ending in ".vx", ".sc" or ".dov" (the project source files) that hold a
// non-ASCII character, as "<label>/<name>", in listing order. Unreadable entries (or folder) are
// skipped.
std::vector<std::string> collect_dir_entries(const std::filesystem::path& folder, std::string_view label);

}  // namespace rediru
