#pragma once
// GET /api/apps: one document of what re-diru can learn about the machine's apps, projects,
// distributions and local services. Six sources, each reported in its own section, so a source that
// fails never fails the reply: the runtime manager's console, the catalog scan with each app's
// state from the local runtime's app-instance projection, the projects scan, the distributions,
// and the service registry with a live probe of every registered port.
#include <cstdint>
#include <optional>
#include <string>

#include "catalog/context.hpp"
#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/json.hpp"

namespace rediru {

inline constexpr std::string_view kProjectionSchema = "app-instance-projection.v1";

// One app instance of the app-instance projection.
struct ProjectionItem {
    std::string appId;
    std::string instanceId;
    std::string status;
};
// One element of the projection's `items`: an object (other members skipped) or an array of three.
fdn::Result<ProjectionItem> decode_projection_item(const fdn::json::Value& item);

// {"distributionRegistry","distributions","lwApps","lwProjects","systemServices","zuzodApps"}. Fails
// only when the runtime is stopping and refuses the work.
fdn::http::Task<fdn::Result<fdn::json::Value>> build_apps_overview(CatalogContext& ctx);

// The service's probe address with its port set to `port` (left out when it is the scheme's
// default); nothing without a probe text, for a text that is no absolute URL, and for a URL that
// cannot carry a port.
std::optional<std::string> probe_url_for_port(const std::optional<std::string>& probe, std::uint16_t port);

}  // namespace rediru
