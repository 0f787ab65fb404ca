#pragma once
// The distributions registered on this machine: one registration document per JSON file in the
// agent-apps root's ".distributions" folder, each checked and projected into a distribution record
// whose members carry their state here. Only reads; never fails (what cannot be used is reported in
// the registry object).
#include <filesystem>

#include "foundation/json.hpp"

namespace rediru {

inline constexpr std::string_view kDistributionSchema = "lw-distribution-registration-v1";

struct DistributionProjection {
    fdn::json::Value distributions;  // the records, sorted by "<id>@<version>"
    fdn::json::Value registry;       // the folder's status, file count and per-file errors
};

// `console`, `catalog_scan` and `projects` are the overview's sections as they stand at this point
// (the catalog scan with the instance states and its "projection" status).
DistributionProjection project_distributions(const std::filesystem::path& agent_apps_root,
                                             const fdn::json::Value& console, const fdn::json::Value& catalog_scan,
                                             const fdn::json::Value& projects);

// The members whose state is the JSON text "failed".
std::uint64_t failed_member_count(const fdn::json::Value& members);

}  // namespace rediru
