#pragma once
// The catalog scan: every app entry of the catalog as a record with its category title, run count,
// bundle check, deployment and tier; the count per tier, the apps recommended for archiving, and the
// entries of the agent-apps root that break its folder convention. It only reads, never fails (an
// unreadable catalog gives the failure form) and keeps nothing: every call reads the disk afresh.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace rediru {

// {"apps","available":true,"count","recommendedArchive","rogue","schema","source","tiers"}, or
// {"available":false,"error","source"} when the catalog cannot be read or parsed, or its app names
// cannot be judged (the name rules' error: ICU could not be loaded).
fdn::json::Value scan_catalog(const std::filesystem::path& agent_apps_root);

struct ResolvedApp {
    std::string category;
    std::filesystem::path bundle;  // <root>/<category>/<appId>/app.zuzod, present on disk
};

// The installed app `app_id` as the run routes find it: the first scan record with that appId, when
// its category is a text, it and the appId are plain folder names, and its bundle exists. Nothing
// otherwise.
std::optional<ResolvedApp> resolve_zuzod_app(const std::filesystem::path& agent_apps_root, std::string_view app_id);
// The same, failing (503 with the cause) when the catalog or the bundle could not be looked at for
// want of descriptors or memory: the app may well be there, and "not found" would be false.
fdn::Result<std::optional<ResolvedApp>> look_up_zuzod_app(const std::filesystem::path& agent_apps_root,
                                                          std::string_view app_id);

}  // namespace rediru
