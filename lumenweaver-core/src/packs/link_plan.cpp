/*
 * Reads a JSON plan of links and creates them as directory symlinks in a folder, or checks them
 * without changing anything. An entry's place is resolved against the folder and must lie strictly
 * below it; its target is resolved against the link's parent directory. Creating links also looks
 * at the real file system: no symlink may lie on the way, the target must exist, and its real path
 * must be in the folder or the store beside it. The first bad entry stops the run, and links made
 * before it remain.
 */
#include "packs/link_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "transfer/fill_text.hpp"
#include <system_error>

#include "foundation/fs.hpp"
#include "foundation/json_record.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;

constexpr auto kPlannedLink = json::record<PlannedLink>("PlannedLink", json::Lenient,
                                                        json::member<&PlannedLink::at>("at"),
                                                        json::member<&PlannedLink::target>("target"));
constexpr auto kLinkPlan =
    json::record<LinkPlan>("LinkPlan", json::Lenient, json::member<&LinkPlan::links>("links", kPlannedLink))
        .objects_only();

// A plan file is larger than any real plan long before this.
constexpr std::size_t kLinkPlanLimit = 16 * 1024 * 1024;

// lstat does not follow links, so a dangling symlink counts as present. A plan file in that state
// leads to a read error instead of passing for "no plan".
bool exists_in_any_form(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// Whole components are compared, so /data/store2 is not inside /data/store although the text
// begins alike. A path equal to root counts as inside. The disk is not consulted, so callers pass
// normalised or real paths.
bool is_inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::optional<fs::path> real_path(const fs::path& p) {
    auto c = fdn::canonical_path(p.string());
    if (!c) return std::nullopt;
    return fs::path(*c);
}

// The store a tree may link into: `<data>/store` for trees in `<data>/packs` or `<data>/store`.
std::optional<fs::path> store_of(const fs::path& folder) {
    // For /data/packs/a the store is /data/store. A folder under any other parent has none, and
    // its links may then point only into the folder itself.
    const fs::path parent = folder.parent_path();
    const auto name = parent.filename();
    if (name == "packs" || name == "store") return parent.parent_path() / "store";
    return std::nullopt;
}

// Removing what sits at a link's place must never reach through a link on the way there: the
// folder deleted would lie outside the tree.
fdn::Result<void> refuse_links_on_the_way(const fs::path& folder, const fs::path& link, std::string_view at) {
    fs::path walk = folder;
    auto rel = link.lexically_relative(folder);
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        // The last component is the link's own place, where an old link may sit and be replaced.
        // For "a/b/c" only "a" and "a/b" are examined, and components that do not exist yet pass.
        if (std::next(it) == rel.end()) break;
        walk /= *it;
        struct stat st{};
        if (::lstat(walk.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fdn::fail(fill("link plan path escapes root: {}", at));
    }
    return {};
}

}  // namespace

// The plan in the "store" subfolder wins over one directly in the folder. An empty optional means
// that neither exists; a plan that cannot be read or parsed is an error.
fdn::Result<std::optional<LinkPlan>> read_link_plan(const fs::path& folder) {
    fs::path file = folder / "store" / "link-plan.json";
    if (!exists_in_any_form(file)) {
        file = folder / "link-plan.json";
        if (!exists_in_any_form(file)) return std::optional<LinkPlan>{};
    }
    auto text = fdn::read_regular_file(file.string(), kLinkPlanLimit);
    if (!text) return fdn::fail(fill("cannot read link plan: {}", text.error().described()));
    auto plan = json::read_record(*text, kLinkPlan);
    if (!plan) return fdn::fail(fdn::Error::context("cannot parse link plan", plan.error().to_error()));
    return std::optional<LinkPlan>(std::move(*plan));
}

// Works on the text alone and takes both slashes as separators. A ".." also removes parts of base:
// /d/packs/a with "../../store/x" gives /d/store/x. The result may therefore lie outside base, and
// limiting it is left to the caller.
fdn::Result<fs::path> join_relative_path(const fs::path& base, std::string_view relative) {
    // A colon is refused anywhere, which covers drive prefixes such as "C:" and also plain names
    // that contain one.
    if (relative.starts_with('/') || relative.starts_with('\\') || relative.find(':') != std::string_view::npos)
        return fdn::fail(fill("link plan path must be relative: {}", relative));
    std::vector<fs::path> parts(base.begin(), base.end());
    std::size_t start = 0;
    // The bound includes the size so that an empty text or a trailing separator gives one last
    // empty part, which is skipped. For "a/b" start goes 0, 2, 4 and the loop ends.
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // The root component ("/") is not removable: climbing above it escapes.
            if (parts.empty() || (parts.size() == 1 && parts.front().has_root_directory()))
                return fdn::fail(fill("link plan path escapes root: {}", relative));
            parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
    fs::path out;
    for (auto& p : parts) out /= p;
    return out;
}

fdn::Result<fs::path> resolve_plan_path(const fs::path& root, std::string_view relative) {
    fs::path path = TRY(join_relative_path(root, relative));
    const fs::path clean_root = root.lexically_normal();
    // The root itself is refused too. "a/.." resolves to it, and materialise_link_plan clears the
    // place of a link, which would then be the entire folder.
    if (!is_inside(path, clean_root) || path.lexically_relative(clean_root).empty() ||
        path.lexically_relative(clean_root) == ".")
        return fdn::fail(fill("link plan path escapes root: {}", relative));
    return path;
}

fdn::Result<void> make_dir_link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    // This call fails when something already exists at the link's place, so the caller has to
    // clear it first.
    fs::create_directory_symlink(target, link, ec);
    if (ec) return fdn::fail(fill("cannot link {} -> {}: {}", link.string(), target.string(), ec.message()));
    return {};
}

fdn::Result<std::size_t> materialise_link_plan(const fs::path& folder) {
    auto plan = TRY(read_link_plan(folder));
    if (!plan || plan->links.empty()) return std::size_t{0};
    // The permitted roots are real paths because the target is compared by its real path; a
    // symlink in either would spoil the comparison. A root that cannot be resolved is left out,
    // which only narrows what is accepted.
    std::vector<fs::path> allowed;
    if (auto c = real_path(folder)) allowed.push_back(*c);
    if (auto store = store_of(folder))
        if (auto c = real_path(*store)) allowed.push_back(*c);
    std::size_t made = 0;
    for (const PlannedLink& planned : plan->links) {
        const fs::path link = TRY(resolve_plan_path(folder, planned.at));
        TRY(refuse_links_on_the_way(folder, link, planned.at));
        const fs::path parent = link.parent_path();
        if (parent.empty()) return fdn::fail(fill("link {} has no parent", planned.at));
        if (auto made_dirs = fdn::create_folders(parent.string()); !made_dirs)
            return fdn::fail(fill("cannot create {}: {}", parent.string(), made_dirs.error().described()));
        // The target starts from the directory that holds the link. With the link at "modules/x"
        // and the target "../store/y", the result is "store/y" in the folder.
        const fs::path target = TRY(join_relative_path(parent, planned.target));
        if (!fdn::exists_followed(target))
            return fdn::fail(fill("link plan target missing: {} -> {}", planned.at, planned.target));
        // A plan may point into the shared store, never anywhere else on the disk.
        const auto resolved = real_path(target);
        // Starting from false means that a target whose real path cannot be found is refused.
        bool confined = false;
        if (resolved)
            for (const auto& root : allowed) confined = confined || is_inside(*resolved, root);
        if (!confined) return fdn::fail(fill("link plan target escapes the store: {}", planned.target));
        std::error_code ec;
        // The old content goes only after the target has passed its checks, so a bad entry leaves
        // its place as it was. Errors are ignored here because anything left behind makes the link
        // creation below fail.
        fs::remove_all(link, ec);  // a directory link goes without its target
        fs::remove(link, ec);
        TRY(make_dir_link(target, link));
        ++made;
    }
    return made;
}

fdn::Result<void> check_links_materialised(const fs::path& folder) {
    auto plan = TRY(read_link_plan(folder));
    if (!plan) return {};
    std::vector<std::string_view> missing;
    for (const PlannedLink& planned : plan->links) {
        const fs::path link = TRY(resolve_plan_path(folder, planned.at));
        // The test follows links, so a dangling link or a link to a file counts as missing, while
        // a real folder at the place passes.
        if (!fdn::is_folder_followed(link)) missing.push_back(planned.at);
    }
    if (missing.empty()) return {};
    if (missing.size() == 1) return fdn::fail(fill("link not materialised: {}", missing.front()));
    // With three of five links missing, the text names the first and adds "(and 2 more of 5)".
    return fdn::fail(fill("link not materialised: {} (and {} more of {})", missing.front(),
                                 missing.size() - 1, plan->links.size()));
}

// The plan is read from one folder and its links are placed in thought under another, so targets
// can be checked for a location other than the plan's own. Only existence is tested; the limit to
// the folder and its store is applied when links are made.
fdn::Result<void> check_link_targets(const fs::path& plan_folder, const fs::path& link_root) {
    auto plan = TRY(read_link_plan(plan_folder));
    if (!plan) return {};
    std::vector<std::string> notes;
    for (const PlannedLink& planned : plan->links) {
        const fs::path link = TRY(resolve_plan_path(link_root, planned.at));
        const fs::path parent = link.parent_path();
        if (parent.empty()) return fdn::fail(fill("link {} has no parent", planned.at));
        const fs::path target = TRY(join_relative_path(parent, planned.target));
        // Missing targets are collected so that the message can give their number, whereas a
        // malformed path ends the check at once.
        if (!fdn::exists_followed(target)) notes.push_back(fill("{} -> {}", planned.at, planned.target));
    }
    if (notes.empty()) return {};
    if (notes.size() == 1) return fdn::fail(fill("link plan target missing: {}", notes.front()));
    return fdn::fail(fill("link plan target missing: {} (and {} more)", notes.front(), notes.size() - 1));
}

}  // namespace lwcore
