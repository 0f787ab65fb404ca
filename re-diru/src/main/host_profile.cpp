/*
 * Builds the host profile in three layers: one JSON file, or built-in values when no candidate can
 * be read, then environment overrides on top of either. The first candidate that reads as UTF-8
 * settles the matter, so two files are never merged. Failure comes back as a Result and arises
 * only from a file that was read but does not decode as a profile.
 */
#include "main/host_profile.hpp"

#include <filesystem>
#include <optional>

#include "catalog/tessery_base.hpp"
#include "foundation/fs.hpp"
#include "foundation/json_record.hpp"
#include "foundation/utf8.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/paths.hpp"

namespace rediru {

namespace {

namespace json = fdn::json;

// A file without tesseryRoot or lwAgentAppsRoot is refused, while a defaulted member left out
// keeps its initial value from HostProfile. So a file that omits lwProjectsRoot leaves it empty;
// the folder under the home directory is filled in only when no file was read.
constexpr auto kHostProfile = json::record<HostProfile>(
    "HostProfile", json::Lenient,
    json::member<&HostProfile::tessery_root>("tesseryRoot"),
    json::member<&HostProfile::lw_agent_apps_root>("lwAgentAppsRoot"),
    json::member<&HostProfile::runtime_manager_base>("runtimeManagerBase").defaulted(),
    json::member<&HostProfile::tessery_base>("tesseryBase").defaulted(),
    json::member<&HostProfile::rovoze_runtime_tessery_base>("rovozeRuntimeTesseryBase").defaulted(),
    json::member<&HostProfile::rovoze_runtime_secret_root>("rovozeRuntimeSecretRoot").defaulted(),
    json::member<&HostProfile::rovoze_runtime_token_ref>("rovozeRuntimeTokenRef").defaulted(),
    json::member<&HostProfile::rovoze_runtime_device_id>("rovozeRuntimeDeviceId").defaulted(),
    json::member<&HostProfile::rovoze_runtime_worker_node_id>("rovozeRuntimeWorkerNodeId").defaulted(),
    json::member<&HostProfile::base_root>("baseRoot").defaulted(),
    json::member<&HostProfile::lw_projects_root>("lwProjectsRoot").defaulted(),
    json::member<&HostProfile::service_registry_path>("serviceRegistryPath").defaulted());

std::string current_folder() {
    // The error_code form keeps a deleted or unreachable working folder from throwing; "." then
    // stands in for it.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string(".") : fdn::utf8_lossy(cwd.native());
}

// A candidate is used only when it reads whole as UTF-8 text; any failure passes it over silently.
std::optional<std::string> read_utf8(const std::string& path) {
    auto text = fdn::read_regular_file(path, kHostProfileBound);
    if (!text || !fdn::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// An unset or empty variable leaves the member as it was, so a value from the file cannot be
// cleared through the environment.
void apply_override(const Environment& env, std::string& member, const char* variable) {
    auto v = env.text(variable);
    if (v && !v->empty()) member = std::move(*v);
}

}  // namespace

// HostProfile's initial value repeats this text. Change both together, or a file that omits the
// member and a start without a file would disagree.
std::string default_runtime_manager_base() { return "http://127.0.0.1:3197"; }
std::string default_runtime_token_ref() { return "LW_ROVOZE_RUNTIME_TOKEN"; }

fdn::Result<HostProfile> load_host_profile(const Environment& env) {
    // Settled before the candidates because the second one lies below it: LW_BASE_ROOT=/srv/base
    // makes that /srv/base/config/host-profile.json.
    std::string base_root = env.text("LW_BASE_ROOT").value_or(current_folder());
    std::vector<std::string> candidates;
    if (auto p = env.text("LW_BASE_HOST_PROFILE")) candidates.push_back(*p);
    candidates.push_back(join_path(base_root, "config/host-profile.json"));

    std::optional<HostProfile> profile;
    for (auto& path : candidates) {
        auto text = read_utf8(path);
        if (!text) continue;
        auto read = json::read_record(*text, kHostProfile,
                                      json::ReadOptions{.input = json::Input::Text, .member_paths = false});
        // A file that was read but does not decode ends the load here instead of falling through
        // to the next candidate, so a typing error in the file cannot silently select other
        // settings.
        if (!read)
            return fdn::fail(fdn::Error::context(
                "host profile " + fdn::utf8_lossy(path) + " is invalid JSON for HostProfile", read.error()));
        profile = std::move(*read);
        // The file's own baseRoot wins over LW_BASE_ROOT, which then served only to locate the
        // file.
        if (profile->base_root.empty()) profile->base_root = base_root;
        break;
    }
    if (!profile) {
        std::string home = home_dir(env);
        profile.emplace();
        profile->tessery_root = join_path(home, "Documents/LWCode-Lite-tessery");
        profile->lw_agent_apps_root = join_path(home, "Documents/LWAgentApps");
        profile->runtime_manager_base = default_runtime_manager_base();
        profile->tessery_base = default_tessery_base();
        profile->rovoze_runtime_tessery_base = default_tessery_base();
        profile->rovoze_runtime_token_ref = default_runtime_token_ref();
        profile->base_root = base_root;
        profile->lw_projects_root = join_path(home, "Documents/LWProjects");
    }
    // Runs after both branches, so these variables outrank the file and the built-in values alike.
    apply_override(env, profile->tessery_base, "LW_TESSERY_URL");
    apply_override(env, profile->rovoze_runtime_tessery_base, "LW_ROVOZE_RUNTIME_TESSERY_URL");
    apply_override(env, profile->rovoze_runtime_secret_root, "LW_ROVOZE_RUNTIME_SECRET_ROOT");
    apply_override(env, profile->rovoze_runtime_token_ref, "LW_ROVOZE_RUNTIME_TOKEN_REF");
    apply_override(env, profile->rovoze_runtime_device_id, "LW_ROVOZE_DEVICE_ID");
    apply_override(env, profile->rovoze_runtime_worker_node_id, "LW_ROVOZE_WORKER_NODE_ID");
    return std::move(*profile);
}

}  // namespace rediru
