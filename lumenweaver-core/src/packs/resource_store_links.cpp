// link_resource_store: the links the resource folder's packs need into the store the installer
// placed beside them, made at start-up and kept inside the resource folder and its store.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "foundation/fs.hpp"
#include "packs/link_plan.hpp"
#include "packs/pack_store.hpp"
#include "transfer/fill_text.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

// Compares whole path components, not characters, so "/r/store2" is not inside "/r/store", while a
// path equal to the root counts as inside. Neither links nor ".." are resolved, so the answer
// means something only for paths already made canonical.
bool inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

fdn::Result<fs::path> canonical_or_text(const fs::path& p) {
    auto c = fdn::canonical_path(p.string());
    if (!c) return fdn::fail(c.error().described());
    return fs::path(*c);
}

// Drops the reason for a failure, for uses where an unresolvable path, such as a missing or
// dangling link, is an ordinary answer.
std::optional<fs::path> canonical_of(const fs::path& p) {
    auto c = fdn::canonical_path(p.string());
    if (!c) return std::nullopt;
    return fs::path(*c);
}

// One link to make or replace, worked out in the first pass of link_resource_store and carried out
// in the second. `target` is what make_dir_link receives, `canonical_target` is what the finished
// link must resolve to, and `old` holds the raw text of the link being replaced, or nothing when
// the place was free.
struct PlannedChange {
    fs::path link;
    fs::path target;
    fs::path canonical_target;
    std::optional<fs::path> old;
};

}  // namespace

// Works in two passes: the first checks every planned link and only collects changes, so a
// conflict in the last link is found before the first one is replaced; the second carries them
// out. No plan counts as success.
fdn::Result<void> link_resource_store(const fs::path& res) {
    auto plan = TRY(read_link_plan(res));
    if (!plan) return {};
    TRY(check_link_targets(res, res));
    const fs::path canonical_res = TRY(canonical_or_text(res));
    const fs::path canonical_store = TRY(canonical_or_text(res / "store"));
    if (!inside(canonical_store, canonical_res)) return fdn::fail("bundled store escapes resources");
    // inside() accepts the root itself, so equality is ruled out separately: a link to the store
    // as a whole does not qualify for replacement.
    auto strictly_in_store = [&](const fs::path& p) { return inside(p, canonical_store) && p != canonical_store; };

    std::vector<PlannedChange> changes;
    for (const PlannedLink& planned : plan->links) {
        const fs::path link = TRY(resolve_plan_path(res, planned.at));
        const fs::path parent = link.parent_path();
        if (parent.empty()) return fdn::fail("bundled link has no parent");
        const fs::path target = TRY(join_relative_path(parent, planned.target));
        const fs::path canonical_target = TRY(canonical_or_text(target));
        if (!inside(canonical_target, canonical_res))
            return fdn::fail(fill("bundled link target escapes resources: {}", planned.at));
        if (auto now = canonical_of(link); now && *now == canonical_target) continue;
        PlannedChange change{link, target, canonical_target, std::nullopt};
        struct stat st{};
        if (::lstat(link.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return fdn::fail(fill("cannot inspect bundled link {}: {}", planned.at,
                                      fdn::OsError::from_errno(errno).described()));
        } else {
            // lstat looks at the link itself, so a dangling link gets here too. A real file or
            // folder in this place is left alone and stops the run.
            if (!S_ISLNK(st.st_mode)) return fdn::fail(fill("bundled link conflicts with existing path: {}", planned.at));
            std::error_code ec;
            const fs::path old = fs::read_symlink(link, ec);
            if (ec) return fdn::fail(fill("cannot inspect bundled link {}: {}", planned.at, ec.message()));
            // Relative link text counts from the folder holding the link, not from the working
            // directory.
            const fs::path old_path = old.is_absolute() ? old : parent / old;
            std::optional<fs::path> canonical_old = canonical_of(old_path);
            // The old target may be gone, for instance after its store folder was replaced. Its
            // parent is resolved instead and the last name put back, so the place it pointed to
            // can still be checked.
            if (!canonical_old) {
                if (!old_path.has_parent_path())
                    return fdn::fail(fill("cannot validate old bundled link {}: link has no parent", planned.at));
                if (!old_path.has_filename())
                    return fdn::fail(fill("cannot validate old bundled link {}: link has no name", planned.at));
                auto old_parent = fdn::canonical_path(old_path.parent_path().string());
                if (!old_parent)
                    return fdn::fail(fill("cannot validate old bundled link {}: {}", planned.at,
                                          old_parent.error().described()));
                canonical_old = fs::path(*old_parent) / old_path.filename();
            }
            const fs::path canonical_parent = TRY(canonical_or_text(parent));
            // Replacing is stricter than creating: a new link may point anywhere inside the
            // resources, but an existing one is replaced only when its old and new targets both
            // lie below the store.
            if (!inside(canonical_parent, canonical_res) || !strictly_in_store(*canonical_old) ||
                !strictly_in_store(canonical_target))
                return fdn::fail(fill("bundled link conflicts with external target: {}", planned.at));
            change.old = old;
        }
        changes.push_back(std::move(change));
    }

    for (const PlannedChange& change : changes) {
        const fs::path parent = change.link.parent_path();
        if (auto made = fdn::create_folders(parent.string()); !made) return fdn::fail(made.error().described());
        // The link may have become right since the first pass, so it is looked at again before
        // anything is removed.
        if (auto now = canonical_of(change.link); now && *now == change.canonical_target) continue;
        if (change.old) {
            std::error_code ec;
            const fs::path current = fs::read_symlink(change.link, ec);
            // Unlinks only the link that was checked: if its text differs from the one recorded in
            // the first pass, that check no longer covers it.
            if (ec || current != *change.old)
                return fdn::fail(fill("bundled link changed during upgrade: {}", change.link.string()));
            if (::unlink(change.link.c_str()) != 0)
                return fdn::fail(fill("cannot update bundled link {}: {}", change.link.string(),
                                      fdn::OsError::from_errno(errno).described()));
        }
        if (auto made = make_dir_link(change.target, change.link); !made) {
            // Creation can fail because the link has appeared meanwhile; if it resolves to the
            // wanted target, that is as good as having made it.
            if (auto now = canonical_of(change.link); now && *now == change.canonical_target) continue;
            // Tries to put the old link back, ignoring a second failure so that the caller sees
            // the error that caused the trouble.
            if (change.old) (void)make_dir_link(*change.old, change.link);
            return made;
        }
    }
    return check_links_materialised(res);
}

}  // namespace lwcore
