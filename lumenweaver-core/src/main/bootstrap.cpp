/*
 * Finds where the shell runs from, reads its manifest, and settles the data folder and install
 * profile before anything is started. Each step feeds the next: the manifest names the data
 * folder, and both decide the profile. The first failure ends the bootstrap with its error text.
 * The results are gathered into one Installation, which becomes read-only when it is handed over.
 */
#include "main/bootstrap.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "app_config/app_config.hpp"
#include "packs/pack_store.hpp"

namespace lwcore {
namespace {

struct ResourceFolder {
    std::filesystem::path dir;
    bool developer_stage = false;
};

// A stage folder from the environment wins over the executable's own folder and marks a developer
// stage, which later makes is_packaged false.
fdn::Result<ResourceFolder> find_resource_folder(const platform::Environment& env) {
    if (auto stage = env.text("LW_CORE_STAGE")) {
        // Used unchanged: an empty value means the working folder.
        return ResourceFolder{std::filesystem::path(*stage), true};
    }
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fdn::fail("current_exe failed: " + ec.message());
    std::filesystem::path resolved = std::filesystem::canonical(exe, ec);
    // Resolving fails when the executable was deleted or replaced while running; the link then
    // reads like "/opt/app/core (deleted)", whose parent "/opt/app" is still the right folder.
    if (ec) resolved = exe;
    // The root is its own parent, so the second test catches "/", which has_parent_path alone
    // would let through.
    if (!resolved.has_parent_path() || resolved.parent_path() == resolved)
        return fdn::fail("cannot derive Windows resource dir from executable path");
    return ResourceFolder{resolved.parent_path(), false};
}

// <application data>/<productName>; the working folder stands in when no home is known.
std::filesystem::path data_folder(const RuntimeManifest& manifest, const platform::Environment& env) {
    std::filesystem::path base =
        platform::known_folder(platform::KnownFolder::ApplicationData, env).value_or(std::filesystem::path("."));
    return base / manifest.core.product_name;
}

}  // namespace

fdn::Result<BootedShell> bootstrap_core(const BootstrapOptions& options, const platform::Environment& env) {
    const ResourceFolder resources = TRY(find_resource_folder(env));
    RuntimeManifest manifest = TRY(read_runtime_manifest(resources.dir, resources.developer_stage));

    const std::filesystem::path data_dir = data_folder(manifest, env);
    std::error_code ec;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fdn::fail("cannot create data dir " + data_dir.string() + ": " + ec.message());
    remove_stale_profile_marker_temps(data_dir);

    // The profiles are checked before one is selected, so the selection works on a validated
    // manifest.
    TRY(validate_install_profiles(manifest));
    ProfileSelection selection = TRY(select_install_profile(manifest, data_dir, options.profile_override));

    if (options.full_start) {
        // The next start finds the installer's choice in the marker; this run keeps its own source.
        if (selection.source == kSourceInstallerDefault)
            TRY(switch_install_profile(manifest, data_dir, selection.profile_id));
        TRY(link_resource_store(resources.dir));
    }

    auto installation = std::make_shared<Installation>();
    installation->node_path = node_runtime_path(resources.dir, manifest);
    installation->feed_base = env.text("LW_FEED_BASE").value_or(std::string(kReleaseOrigin));

    BootedShell booted;
    if (options.full_start) {
        // This is the last step that returns an error, so no failure reported by the bootstrap
        // leaves a started broker behind. It reads the profile id, so it must come before the
        // selection is moved below.
        booted.session_broker = TRY(start_session_broker({data_dir, selection.profile_id, env}));
    }

    // The manifest is moved only now because the data folder, profile and node path were all
    // worked out from it.
    installation->manifest = std::move(manifest);
    installation->resource_dir = resources.dir;
    installation->data_dir = data_dir;
    installation->profile = std::move(selection);
    installation->is_packaged = !resources.developer_stage;
    booted.installation = std::move(installation);
    return booted;
}

}  // namespace lwcore
