// The install road of one pack: feed, the store slots it needs, then under the pack guard a pending
// tree or a fresh download, its links, the release of its service and the swap, and after the guard
// the finishing step.
#include <algorithm>
#include <system_error>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/process.hpp"
#include "packs/link_plan.hpp"
#include "packs/pack_feed.hpp"
#include "packs/pack_folders.hpp"
#include "packs/pack_store.hpp"
#include "packs/pack_swap.hpp"
#include "packs/slot_entries.hpp"
#include "packs/slot_merge.hpp"
#include "packs/store_slots.hpp"
#include "shell_log/shell_log.hpp"
#include "transfer/download.hpp"
#include "transfer/fill_text.hpp"

namespace lwcore {

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;

// Best effort: errors are dropped, and a path that does not exist is not an error.
void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Working folders of installs whose process is gone: removed without following links (a link there
// is removed itself).
void remove_dead_working_folders(const fs::path& folder, const std::vector<std::string>& prefixes) {
    std::error_code ec;
    // Collected first and removed after the walk, so the folder is not changed while it is being
    // iterated. A folder that cannot be opened sets ec and yields nothing.
    std::vector<fs::path> dead;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const auto& prefix : prefixes) {
            auto pid = working_name_pid(name, prefix);
            // Folders of a live process stay, and that includes the ones this very process made;
            // code that reuses a fixed name has to clear it itself.
            if (pid && !fdn::process_alive(static_cast<int>(*pid))) dead.push_back(it->path());
        }
    }
    for (const auto& p : dead) remove_tree(p);
}

// False when either text does not parse as a release version, so such a version never blocks an
// install as being newer. Equal versions are not newer either.
bool newer(std::string_view a, std::string_view b) {
    auto x = parse_release_version(a);
    auto y = parse_release_version(b);
    return x && y && *x > *y;
}

// The download progress of one install.
struct Progress {
    // Null, or pointing to an empty sink, when nobody listens; hook then returns an empty
    // callback.
    const PackProgressSink* sink = nullptr;
    std::string id;
    // Bytes the feed states for the pack plus those of the slots to fetch, filled in by
    // Road::install.
    std::uint64_t total = 0;
    // Bytes of the slots already finished; the count of the running download is added on top of
    // it.
    std::uint64_t done = 0;

    // The returned callback holds a pointer to this object, so the Progress has to stay alive and
    // in place until the download ends.
    DownloadProgress hook(std::string phase) {
        if (!sink || !*sink) return {};
        return [this, phase = std::move(phase)](std::uint64_t written) {
            const std::uint64_t received = done + written;
            // With total 200, done 50 and written 30 this is 80 * 100 / 200 = 40. A total of 0
            // reports 0 instead of dividing by it, and the cap below covers a download larger than
            // the feed stated.
            std::uint64_t percent = total == 0 ? 0 : received * 100 / total;
            if (percent > 100) percent = 100;
            (*sink)(json::Value::ordered_object()
                        .set("id", id)
                        .set("received", received)
                        .set("total", total)
                        .set("percent", percent)
                        .set("phase", phase));
        };
    }
};

// Carries one run of installs. install is the entry: it calls fetch_slot for each slot that is
// needed, then under_guard, which either settles the matter with what is already on disk or goes
// on to fresh_tree. The references and pointers are borrowed and must outlive the Road; say and
// progress may be null, and each caller below sets just one of them.
struct Road {
    const PackFeed& feed;
    std::string feed_base;
    std::string target;
    fs::path data_dir;
    PackClaims& claims;
    const PackServiceHooks& hooks;
    const ConsoleLines* say = nullptr;
    Progress* progress = nullptr;
    const platform::Environment& env;

    // Without a console this succeeds. With one, a failed write is returned, and the callers' TRY
    // ends the install there.
    fdn::Result<void> line(const std::string& text) const {
        if (say && *say) return (*say)(text);
        return {};
    }

    fdn::Result<SlotMergeOutcome> fetch_slot(const NeededSlot& slot) {
        const fs::path store = data_dir / "store";
        if (auto made = fdn::create_folders(store.string()); !made)
            return fdn::fail("cannot create store root: " + made.error().described());
        // Held until the function returns, so the clean-up, the check, the download and the merge
        // of one slot all happen under the same lock.
        auto lock = TRY(lock_store_slot(data_dir, slot.name));
        remove_dead_working_folders(store, {fill(".staging-{}-", slot.name)});
        // Asked again under the lock, because another install may have filled the slot since
        // slots_to_fetch looked. Nothing was added then, hence the two zeros.
        if (slot_is_satisfied(data_dir, slot.name, slot.asset.sha256)) return SlotMergeOutcome{store / slot.name, 0, 0};
        const fs::path staging = store / fill(".staging-{}-{}", slot.name, process_time_suffix());
        if (auto made = fdn::create_folders(staging.string()); !made)
            return fdn::fail("cannot create staging dir: " + made.error().described());
        // The lambda catches the early return of TRY, so the staging folder is removed below after
        // a failure as well as after a success.
        fdn::Result<SlotMergeOutcome> merged = [&]() -> fdn::Result<SlotMergeOutcome> {
            const fs::path archive = staging / slot.asset.asset;
            TRY(download_verified_asset(pack_asset_url(feed_base, target, slot.asset.asset), archive, slot.asset.sha256,
                                        progress ? progress->hook("shared") : DownloadProgress(), env));
            fdn::crash_point("packs.slot.downloaded");
            return merge_asset_into_slot(slot.name, slot.asset, archive, staging, data_dir);
        }();
        if (merged) fdn::crash_point("packs.slot.placed");
        remove_tree(staging);
        return merged;
    }

    // Steps 9 to 21, under the guard. The outcome, or the failure of these steps.
    fdn::Result<InstallOutcome> under_guard(const PackFeedEntry& entry, ReleaseResult& release) {
        const std::string& id = entry.id;
        const fs::path packs = data_dir / "packs";
        const fs::path pack_dir = packs / id;
        // An installed version newer than the feed's is kept, so the feed cannot take a pack
        // backwards. An equal version goes on and is installed again.
        if (auto installed = installed_pack_version(data_dir, id); installed && newer(*installed, entry.version))
            return InstallOutcome{pack_dir, *installed, std::nullopt, false};

        const fs::path pending = pending_pack_dir(data_dir, id);
        bool try_pending = false;
        // Without a marker that agrees with its stamp, nobody can say which version the pending
        // tree holds, so it is dropped.
        if (auto marker = read_pending_marker(data_dir, id); !marker) {
            remove_tree(pending);
        } else if (newer(marker->version, entry.version)) {
            // Returned as a success with pending set: the newer tree stays where it is and the
            // feed's older one is not fetched.
            return InstallOutcome{pending, marker->version,
                                  fill("verified pending {} is newer than feed {}; keeping the pending upgrade",
                                       marker->version, entry.version),
                                  true};
        } else if (marker->version == entry.version && marker->sha256 == entry.sha256) {
            // Version and digest must both match. A pack published again under the same version
            // with another digest falls to the branch below, and its old pending tree is dropped.
            try_pending = true;
        } else {
            append_core_log(fill("pack {}: dropping pending tree {} ({}) \u2014 the feed now offers {} ({})", id,
                                 marker->version, marker->sha256, entry.version, entry.sha256));
            remove_tree(pending);
        }
        if (try_pending) {
            // May come back without an outcome, in which case the road goes on to a fresh
            // download. The release result is copied out before that is known.
            PendingApplication applied = TRY(apply_verified_pending_tree(data_dir, id, hooks.release));
            release = applied.release;
            if (applied.outcome) return std::move(*applied.outcome);
        }

        // Each prefix ends in a dash after the id, and working_name_pid wants digits right behind
        // it, so folders of a pack called "a-b" are not matched while "a" is installed.
        remove_dead_working_folders(packs, {fill(".staging-{}-", id), fill(".incoming-{}-", id), fill(".superseded-{}-", id)});
        const fs::path staging = packs / fill(".staging-{}-{}", id, static_cast<long>(::getpid()));
        // This name holds the process id but no time, so an earlier install in this process would
        // have used the same one, and the sweep above leaves folders of live processes alone.
        remove_tree(staging);
        if (auto made = fdn::create_folders(staging.string()); !made)
            return fdn::fail("cannot create staging dir: " + made.error().described());
        // Kept in a variable so that the staging folder goes in either case before the result is
        // returned.
        auto outcome = fresh_tree(entry, staging, release);
        remove_tree(staging);
        return outcome;
    }

    // Steps 14 to 20.
    fdn::Result<InstallOutcome> fresh_tree(const PackFeedEntry& entry, const fs::path& staging, ReleaseResult& release) {
        const std::string& id = entry.id;
        const fs::path packs = data_dir / "packs";
        const fs::path pack_dir = packs / id;
        // The archive is unpacked into the staging folder while it downloads; nothing of it goes
        // further until the whole of it matched the feed's digest.
        auto unpacked = download_verified_unpacked(pack_asset_url(feed_base, target, entry.asset), staging / "unpacked", id,
                                                   entry.sha256, "pack unpack failed",
                                                   progress ? progress->hook("pack") : DownloadProgress(), env);
        if (!unpacked) return fdn::fail(std::move(unpacked.error()));
        fdn::crash_point("packs.install.unpacked");
        const fs::path incoming = incoming_pack_dir(data_dir, id);
        // The incoming name is fixed per process as well; a leftover with content would make the
        // rename fail.
        remove_tree(incoming);
        // Takes the tree out of the staging folder, which under_guard removes once this function
        // returns.
        if (::rename(unpacked->c_str(), incoming.c_str()) != 0)
            return fdn::fail(fill("cannot place the new pack tree beside {}: {}", pack_dir.string(),
                                  fdn::OsError::from_errno(errno).described()));
        fdn::crash_point("packs.install.incoming");
        // From here on the new tree lies beside the installed packs, so each failure before the
        // swap has to remove it.
        auto fail_removing_incoming = [&](std::string text) {
            remove_tree(incoming);
            return fdn::fail(std::move(text));
        };
        // The stamp takes the feed's version, the same text that goes into the pending marker
        // below; read_pending_marker relies on the two being equal.
        if (auto stamped = fdn::replace_file((incoming / ".pack-version").string(), entry.version); !stamped)
            return fail_removing_incoming("cannot write pack version marker: " + stamped.error().os.described());
        fdn::crash_point("packs.install.stamped");
        // Targets are relative to their links, so they are first tested as though the tree already
        // stood at pack_dir, its final place. Only then are the links made in the incoming tree
        // and checked there.
        if (auto r = check_link_targets(incoming, pack_dir); !r) return fail_removing_incoming(r.error().message());
        if (auto r = materialise_link_plan(incoming); !r) return fail_removing_incoming(r.error().message());
        if (auto r = check_links_materialised(incoming); !r) return fail_removing_incoming(r.error().message());
        fdn::crash_point("packs.install.linked");
        // Asked for only now that the new tree is complete, so a failed download or a bad link
        // plan ends the install without the release hook having been called.
        auto released = hooks.release(id);
        if (!released) return fail_removing_incoming(released.error().message());
        release = *released;

        auto swapped = swap_pack_tree(packs, id, incoming, pack_dir);
        // Starts as the outcome of a completed swap; the two branches below replace it.
        fdn::Result<InstallOutcome> outcome = InstallOutcome{pack_dir, entry.version, std::nullopt, false};
        if (swapped.kind == SwapResult::Kind::failed) {
            outcome = fdn::fail(swapped.text);
        } else if (swapped.kind == SwapResult::Kind::held_back) {
            // The swap could not be done now, but the tree is verified, so it is kept for a later
            // try. That still counts as a success, with pending set and the reason taken from the
            // swap; only a failure to keep it is an error.
            const fs::path pending = pending_pack_dir(data_dir, id);
            PendingMarker marker{entry.version, entry.sha256, entry.asset, utc_rfc3339(now_utc(), SecondsFormat::Secs)};
            if (auto kept = write_pending_marker(incoming, pending, marker); !kept) outcome = std::unexpected(kept.error());
            else outcome = InstallOutcome{pending, entry.version, swapped.text, true};
        }
        // Finds nothing when write_pending_marker has renamed the tree away; after a failed swap
        // it clears whatever is still there.
        remove_tree(incoming);
        return outcome;
    }

    // The whole road of one pack after the feed is loaded; the slots this install had to fetch.
    fdn::Result<std::pair<InstallOutcome, std::vector<std::string>>> install(const std::string& id) {
        // The first entry with the id wins if the feed lists it twice. The pointer leads into
        // feed.packs, so the feed must not change during the install.
        const PackFeedEntry* entry = nullptr;
        for (const auto& e : feed.packs) {
            if (e.id == id) {
                entry = &e;
                break;
            }
        }
        if (!entry) return fdn::fail(fill("pack {} not offered for {}", id, target));
        // The asset name becomes a file in the staging folder: anything but one plain name could
        // place the download outside it, so it is refused before any slot or archive is fetched.
        TRY(check_single_name("asset file name", entry->asset));
        auto needed = TRY(slots_to_fetch(*entry, feed, data_dir));
        std::vector<std::string> fetched;
        // The names are noted before the fetching starts, but they reach the caller only if the
        // whole install succeeds.
        for (const auto& s : needed) fetched.push_back(s.name);
        if (progress) {
            progress->id = id;
            // A pack of 100 bytes with needed slots of 30 and 20 gives a total of 150. Slots that
            // are already current are left out, since nothing is downloaded for them.
            progress->total = entry->bytes;
            for (const auto& s : needed) progress->total += s.asset.bytes;
            progress->done = 0;
        }
        // A stopped install may have left a slot's working folder after the slot itself was complete,
        // and a complete slot is not fetched again: the folders of gone installs go here.
        std::vector<std::string> staging_prefixes;
        for (const auto& slot : entry->slots) staging_prefixes.push_back(fill(".staging-{}-", slot));
        remove_dead_working_folders(data_dir / "store", staging_prefixes);
        for (const auto& slot : entry->slots)
            if (std::find(fetched.begin(), fetched.end(), slot) == fetched.end()) TRY(line(fill("slot {} already current", slot)));
        for (const auto& slot : needed) {
            auto merged = TRY(fetch_slot(slot));
            // Grows by the size from the feed, the same figure that went into total, so after the
            // last slot exactly the pack's own bytes remain.
            if (progress) progress->done += slot.asset.bytes;
            log_pack_event(slot.name, merged.entries_added, merged.entries_kept, id);
            TRY(line(fill("slot {} installed", slot.name)));
        }
        // The guard's steps create, rename and remove folders inside packs, so the parent has to
        // exist by then.
        if (auto made = fdn::create_folders((data_dir / "packs").string()); !made)
            return fdn::fail("cannot create packs root: " + made.error().described());
        // Filled in by reference inside under_guard; it keeps its default value when the install
        // ends before any release.
        ReleaseResult release;
        // The guard lives inside the lambda, so the claim is given up before hooks.finish runs,
        // whether the steps succeeded or not.
        fdn::Result<InstallOutcome> outcome = [&]() -> fdn::Result<InstallOutcome> {
            auto guard = TRY(acquire_pack_guard(claims, data_dir, id));
            return under_guard(*entry, release);
        }();
        if (!outcome) return std::unexpected(outcome.error());
        // Also runs when nothing was swapped, such as for a kept pending tree, so the hook has to
        // judge by the outcome and the release it is given. Its failure fails the install.
        TRY(hooks.finish(id, *outcome, release));
        return std::pair{std::move(*outcome), std::move(fetched)};
    }
};

}  // namespace

fdn::Result<std::vector<std::pair<std::string, InstallOutcome>>> install_pack_from_feed(
    const Installation& installation, const std::vector<std::string>& pack_ids, PackClaims& claims,
    const PackServiceHooks& hooks, const ConsoleLines& say, const platform::Environment& env) {
    // Loaded once, so all the packs of this call are installed from the same state of the feed.
    const PackFeed feed = TRY(load_pack_feed(installation.feed_base, installation.manifest.target, env));
    Road road{feed, installation.feed_base, installation.manifest.target, installation.data_dir, claims, hooks, &say, nullptr, env};
    std::vector<std::pair<std::string, InstallOutcome>> outcomes;
    for (const auto& id : pack_ids) {
        // The first failure ends the loop: packs done before it stay installed, and the caller
        // gets the error instead of the list.
        auto [outcome, fetched] = TRY(road.install(id));
        TRY(road.line(fill("pack {} installed at {}", id, outcome.path.string())));
        outcomes.emplace_back(id, std::move(outcome));
    }
    return outcomes;
}

fdn::Result<json::Value> install_pack_with_progress(const PackInstallRequest& request, const PackProgressSink& sink,
                                                    PackClaims& claims, const PackServiceHooks& hooks,
                                                    const platform::Environment& env) {
    const PackFeed feed = TRY(load_pack_feed(request.feed_base, request.target, env));
    // Only the sink and the id are set here; total and done stay 0 until install has worked out
    // which slots are needed.
    Progress progress{&sink, request.pack_id};
    // No console here, so the line calls do nothing, and progress goes to the sink instead.
    Road road{feed, request.feed_base, request.target, request.data_dir, claims, hooks, nullptr, &progress, env};
    auto [outcome, fetched] = TRY(road.install(request.pack_id));
    log_install_outcome(request.pack_id, outcome, "manual install");
    json::Value slots = json::Value::array();
    for (auto& s : fetched) slots.push(std::move(s));
    // An upgrade that was held back is reported with ok and state "installed" too; pending, reason
    // and path tell it apart from a finished swap.
    return json::Value::ordered_object()
        .set("ok", true)
        .set("id", request.pack_id)
        .set("version", outcome.version)
        .set("state", "installed")
        .set("pending", outcome.pending)
        .set("reason", outcome.reason ? json::Value(*outcome.reason) : json::Value())
        .set("path", outcome.path.string())
        .set("slotsInstalled", std::move(slots));
}

}  // namespace lwcore
