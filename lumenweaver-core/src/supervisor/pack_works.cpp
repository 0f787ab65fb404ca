/*
 * Joins pack installation with the running services: it finishes upgrades, applies held-back ones
 * on request, builds the pack listing and brings up the default packs of a packaged shell. An
 * upgrade arrives as an InstallOutcome plus a ReleaseResult; the latter tells whether a running
 * service was stopped for it and which folder to reopen, and finish_pack_upgrade uses both to
 * clean up and relaunch. Launches go through launch_pack_service, which takes the pack guard
 * itself, so the code here must have let go of that guard first. No state is kept here; the
 * functions work on the SupervisorContext passed in.
 */
#include "supervisor/pack_works.hpp"


#include <algorithm>
#include <system_error>

#include "foundation/fs.hpp"
#include "foundation/utf8.hpp"
#include "packs/pack_feed.hpp"
#include "packs/pack_folders.hpp"
#include "packs/pack_recovery.hpp"
#include "packs/pack_swap.hpp"
#include "packs/slot_entries.hpp"
#include "shell_log/shell_log.hpp"

namespace lwcore {

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;

// The pointer leads into the manifest of `inst`, so it holds only while that installation lives
// unchanged; an id the manifest lacks gives null.
const PackSpec* find_pack(const Installation& inst, std::string_view id) {
    for (const auto& p : inst.manifest.packs)
        if (p.id == id) return &p;
    return nullptr;
}

json::Value none_reply(const std::string& id) {
    return json::Value::ordered_object().set("ok", true).set("id", id).set("state", "none");
}

}  // namespace

// The order is outcome, live tree, old trees, service. A failure at one step returns at once, so a
// released service stays stopped unless the last step is reached.
fdn::Result<void> finish_pack_upgrade(const SupervisorContext& context, std::string_view id,
                                      const InstallOutcome& outcome, const ReleaseResult& release) {
    const std::string pack(id);
    if (outcome.pending) {
        return fdn::fail(pack + " upgrade to " + outcome.version + " could not be activated after releasing its processes: " +
                         outcome.reason.value_or("component files are still held") + ". The old component was not restarted.");
    }
    // The live tree is examined before anything is deleted, since the superseded trees may be the
    // only working copies left if it turns out to be unusable.
    const fs::path packs = context.installation.data_dir / "packs";
    if (auto problem = pack_install_problem(packs / pack))
        return fdn::fail("cannot clean previous " + pack + ": current pack is unusable (" + *problem + ")");
    for (const auto& tree : previous_pack_trees(packs, id))
        if (auto removed = remove_previous_tree(packs, id, tree); !removed)
            return fdn::fail(fdn::Error::context("cannot remove superseded " + pack + " at " + tree.string(), std::move(removed.error())));
    // Only a service that was stopped for the upgrade is started; a pack that was idle stays idle.
    if (release.released) TRY(launch_pack_service(context, id, release.dir));
    log_install_outcome(id, outcome, "immediate upgrade");
    return {};
}

PackServiceHooks pack_service_hooks(const SupervisorContext& context) {
    // The context is captured by value, so the hooks do not depend on the caller's `context`
    // object still existing when they run.
    return {[context](std::string_view id) { return release_pack_processes(context, id); },
            [context](std::string_view id, const InstallOutcome& outcome, const ReleaseResult& release) {
                return finish_pack_upgrade(context, id, outcome, release);
            }};
}

fdn::Result<json::Value> apply_pending_upgrade(const SupervisorContext& context, const std::string& id) {
    const Installation& inst = context.installation;
    if (!find_pack(inst, id)) return fdn::fail("unknown pack: " + id);
    // The lambda bounds the life of the guard, which is dropped when it returns, ahead of both
    // launch paths below. launch_pack_service acquires the guard for the same pack, so holding it
    // any longer would make this call compete with itself.
    fdn::Result<PendingApplication> applied = [&]() -> fdn::Result<PendingApplication> {
        auto guard = TRY(acquire_pack_guard(context.pack_claims, inst.data_dir, id));
        return apply_verified_pending_tree(inst.data_dir, id,
                                           [&context](std::string_view pack) { return release_pack_processes(context, pack); });
    }();
    if (!applied) return std::unexpected(applied.error());
    const ReleaseResult& release = applied->release;
    if (!applied->outcome) {
        // Nothing was applied after all: the service this call stopped runs again.
        if (release.released) TRY(launch_pack_service(context, id, release.dir));
        return none_reply(id);
    }
    // An outcome that is still pending becomes an error in here, which is why the reply below can
    // state `pending` as a constant false.
    TRY(finish_pack_upgrade(context, id, *applied->outcome, release));
    return json::Value::ordered_object()
        .set("ok", true)
        .set("id", id)
        .set("state", "installed")
        .set("pending", false)
        .set("version", applied->outcome->version);
}

// A pack in trouble still gets its row, with the trouble as text in `installProblem`, so one bad
// pack does not cost the caller the whole listing.
fdn::Result<json::Value> list_packs(const SupervisorContext& context) {
    const Installation& inst = context.installation;
    json::Value packs = json::Value::array();
    for (const auto& pack : inst.manifest.packs) {
        const fs::path data_tree = inst.data_dir / "packs" / pack.id;
        // Two sources can fill this: the live tree under the data directory is examined if it is
        // there, and the recovery record is consulted only when that yields nothing.
        std::optional<std::string> problem;
        if (fdn::is_folder_followed(data_tree)) problem = pack_install_problem(data_tree);
        if (!problem) {
            // A record that cannot be read within 1 MiB, is not UTF-8 or does not parse counts as
            // no problem found.
            auto bytes = fdn::read_regular_file(recovery_record_path(inst.data_dir / "packs", pack.id).string(), 1024 * 1024);
            if (bytes && fdn::is_valid_utf8(*bytes))
                if (auto record = read_recovery_record(*bytes)) problem = record->detail;
        }
        // An absent value is written as JSON null, so the rows of all packs have the same keys.
        auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); };
        auto pending = read_pending_marker(inst.data_dir, pack.id);
        const auto& defaults = inst.profile.default_packs;
        // `installed` is resolved from the resource and data directories together, `bundled` looks
        // at the resource directory alone and `installedVersion` at the data directory alone, so
        // the three can differ for one pack.
        packs.push(json::Value::ordered_object()
                       .set("id", pack.id)
                       .set("name", pack.name)
                       .set("port", pack.port)
                       .set("launchable", pack.launchable())
                       .set("workbench", pack.id != "flow")
                       .set("installed", resolve_pack_dir(inst.resource_dir, inst.data_dir, pack.id).has_value())
                       .set("bundled", fdn::is_folder_followed(inst.resource_dir / "packs" / pack.id))
                       .set("installedVersion", text_or_null(installed_pack_version(inst.data_dir, pack.id)))
                       .set("installProblem", text_or_null(problem))
                       .set("pendingVersion", pending ? json::Value(pending->version) : json::Value())
                       .set("running", is_supervised(context, pack.id))
                       .set("defaultForProfile", std::find(defaults.begin(), defaults.end(), pack.id) != defaults.end())
                       .set("bytes", pack.bytes));
    }
    return json::Value::ordered_object()
        .set("core", json::Value::ordered_object()
                         .set("version", inst.manifest.core.version)
                         .set("productName", inst.manifest.core.product_name))
        .set("target", inst.manifest.target)
        .set("node", inst.manifest.node.version)
        .set("profile", profile_selection_value(inst.profile))
        .set("packs", std::move(packs));
}

fdn::Result<json::Value> open_destination_without_window(const SupervisorContext& context, std::string_view id,
                                                         const std::optional<std::string>& dir) {
    const PackSpec* pack = find_pack(context.installation, id);
    if (!pack) return fdn::fail("unknown pack: " + std::string(id));
    if (!pack->launchable()) return fdn::fail(pack->name + " is not a launchable workbench");
    // Whichever outcome comes back, the service has passed a health check by then, so the healthy
    // line below holds for an adopted process too.
    const PackLaunch launched = TRY(launch_pack_service(context, id, dir));
    const std::string port = std::to_string(launched.port);
    if (launched.outcome == LaunchOutcome::AdoptedForeign)
        append_core_log("pack " + std::string(id) + " attached to an existing process already serving :" + port +
                        " (not started by Lumenweaver)");
    append_core_log("pack " + std::string(id) + " healthy on :" + port);
    return json::Value::ordered_object().set("ok", true).set("port", launched.port).set("outcome", outcome_name(launched.outcome));
}

std::vector<std::string> list_backend_pack_ids(const std::vector<std::string>& ids, const Installation& installation) {
    std::vector<std::string> out;
    // An id the manifest lacks is dropped silently, and a repeated id is kept twice.
    for (const auto& id : ids) {
        if (id == "team") continue;
        if (const PackSpec* pack = find_pack(installation, id); pack && pack->launchable()) out.push_back(id);
    }
    return out;
}

void start_resident_packs(const SupervisorContext& context) {
    const Installation& inst = context.installation;
    if (!inst.is_packaged) return;
    const auto resident = list_backend_pack_ids(inst.profile.default_packs, inst);
    // Held-back upgrades go first because launch_pack_service refuses a pack whose pending marker
    // is still present.
    retry_pending_upgrades(context.pack_claims, inst, "resident startup", [&context](std::string_view id) { return is_supervised(context, id); });
    std::vector<std::string> install;
    // Packs with no tree are queued before the feed is read, so a failed load here costs the
    // version check but not the attempt to install them.
    for (const auto& id : resident)
        if (!resolve_pack_dir(inst.resource_dir, inst.data_dir, id)) install.push_back(id);
    if (auto feed = load_pack_feed(inst.feed_base, inst.manifest.target, context.environment); !feed) {
        append_core_log("resident pack update check unavailable: " + feed.error().message());
    } else {
        for (const auto& id : resident) {
            // Already queued as missing; going on could queue it a second time.
            if (std::find(install.begin(), install.end(), id) != install.end()) continue;
            auto entry = std::find_if(feed->packs.begin(), feed->packs.end(), [&](const auto& e) { return e.id == id; });
            if (entry == feed->packs.end()) continue;
            auto installed = installed_pack_version(inst.data_dir, id);
            if (!installed) continue;
            auto offered = parse_release_version(entry->version);
            auto current = parse_release_version(*installed);
            // Strictly newer only: with 1.4.0 installed, an offered 1.5.0 is queued and an offered
            // 1.4.0 is not. If either text does not parse as a version, the pack stays as it is.
            if (offered && current && *offered > *current) install.push_back(id);
        }
    }
    if (!install.empty()) {
        auto outcomes = install_pack_from_feed(inst, install, context.pack_claims, pack_service_hooks(context), {}, context.environment);
        if (!outcomes) {
            append_core_log("resident pack install failed: " + outcomes.error().message());
        } else {
            for (const auto& [id, outcome] : *outcomes) log_install_outcome(id, outcome, "resident install");
        }
    }
    // Runs for every resident pack whatever happened above, so after a failed upgrade the version
    // already there can still be started, and one pack that fails does not hold back the next.
    for (const auto& id : resident) {
        auto opened = open_destination_without_window(context, id);
        if (opened) append_core_log("resident pack " + id + ": " + json::to_compact(*opened));
        else append_core_log("resident pack " + id + " unavailable: " + opened.error().message());
    }
}

}  // namespace lwcore
