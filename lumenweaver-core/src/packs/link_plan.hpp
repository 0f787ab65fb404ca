#pragma once
// Link plans: the directory links a pack tree, a store slot or the resource folder needs into the
// shared store, read from `store/link-plan.json` or `link-plan.json`, made and checked here.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore {

struct PlannedLink {
    std::string at;      // place of the link, relative to the folder that owns the plan
    std::string target;  // where it points, relative to the folder holding the link
};

struct LinkPlan {
    std::vector<PlannedLink> links;
};

// The plan of `folder`: none when neither plan file exists, else the parsed plan or
// "cannot read link plan: …" / "cannot parse link plan: …".
fdn::Result<std::optional<LinkPlan>> read_link_plan(const std::filesystem::path& folder);

// `base` with the slash- or backslash-separated components of `relative` applied ("." and empty
// skipped, ".." removing one component). Refuses absolute texts and colons.
fdn::Result<std::filesystem::path> join_relative_path(const std::filesystem::path& base, std::string_view relative);

// join_relative_path, and the result must lie strictly inside `root`.
fdn::Result<std::filesystem::path> resolve_plan_path(const std::filesystem::path& root, std::string_view relative);

// Makes the planned links of `folder`; the number made.
fdn::Result<std::size_t> materialise_link_plan(const std::filesystem::path& folder);

// A directory symbolic link at `link` pointing to `target`.
fdn::Result<void> make_dir_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Success when every planned link of `folder` resolves to a directory.
fdn::Result<void> check_links_materialised(const std::filesystem::path& folder);

// Success when every target of the plan in `plan_folder` exists once its links sit under `link_root`.
fdn::Result<void> check_link_targets(const std::filesystem::path& plan_folder, const std::filesystem::path& link_root);

}  // namespace lwcore
