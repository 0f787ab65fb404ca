/*
 * Asks git questions about a folder and turns its raw output into values the workspace code can
 * use. The probes resolve the folder first, run git through the given runner, and compare the top
 * level git prints with the resolved folder. They keep two kinds of failure apart: a shortage of
 * descriptors or memory is passed on as an error, while a missing folder or a git that refuses
 * counts as an answer. The remaining functions hold no state and only reshape a finished run into
 * lines, error text, JSON entries or a status.
 */
#include "workspace/git.hpp"

#include <system_error>

#include "foundation/fs.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

// Fixes the reach to the folder's own repository. enclosing_work_tree calls the runner directly
// because it alone needs to look above the folder.
GitOutput run_git(const GitRunner& git, const fs::path& folder, const std::vector<std::string>& args) {
    return git.run(folder, args, GitReach::own);
}

namespace {

// The canonical folder, or nothing when it cannot be resolved; fails when resolving it ran short.
fdn::Result<std::optional<fs::path>> canonical_unless_short(const fs::path& p) {
    auto c = fdn::canonical_path(p.native());
    if (c) return std::optional(fs::path(std::move(*c)));
    // Kept apart from other failures, such as a folder that does not exist, which give an empty
    // optional below.
    if (fdn::is_shortage(c.error().code)) return fdn::fail(c.error().in("cannot resolve " + path_text(p)).with_status(503));
    return std::optional<fs::path>();
}

// A run that says nothing of the folder: git could not be started for want of descriptors or memory.
bool ran_short(const GitOutput& out) { return !out && is_service_shortage(out.error()); }

const GitFinished* finished(const GitOutput& out) { return out ? &*out : nullptr; }

}  // namespace

// Takes two runs: the first proves that the folder is the top level, the second reads HEAD. A
// repository without a commit also gives nothing, because git cannot resolve HEAD there and exits
// non-zero.
fdn::Result<std::optional<std::string>> git_head_of_root(const GitRunner& git, const fs::path& folder) {
    const std::optional<std::string> none;
    auto canonical = TRY(canonical_unless_short(folder));
    if (!canonical) return none;
    auto top = run_git(git, *canonical, {"rev-parse", "--show-toplevel"});
    if (ran_short(top)) return fdn::fail(std::move(top.error()));
    const GitFinished* t = finished(top);
    if (!t || t->exit_code != 0 || !fdn::is_valid_utf8(t->out)) return none;
    // git ends the path with a newline, which must go before the path is resolved. Both sides are
    // compared in canonical form, so a symlink in either spelling does not make the same folder
    // look different.
    auto top_canonical = TRY(canonical_unless_short(fs::path(std::string(fdn::trim_unicode_space(t->out)))));
    if (!top_canonical || *top_canonical != *canonical) return none;
    auto head = run_git(git, *canonical, {"rev-parse", "HEAD"});
    if (ran_short(head)) return fdn::fail(std::move(head.error()));
    const GitFinished* h = finished(head);
    if (!h || h->exit_code != 0) return none;
    std::string rev(fdn::trim_unicode_space(utf8_lossy(h->out)));
    if (rev.empty()) return none;
    return std::optional(std::move(rev));
}

std::optional<std::string> git_rev_parse(const GitRunner& git, const fs::path& folder) {
    return git_head_of_root(git, folder).value_or(std::nullopt);
}

// For a folder /work/repo/state/x without a repository of its own, inside a checkout at
// /work/repo, git prints /work/repo; that differs from the folder and is returned. For /work/repo
// itself the two are equal and the result is empty.
fdn::Result<std::optional<std::string>> enclosing_work_tree(const GitRunner& git, const fs::path& folder) {
    const std::optional<std::string> none;
    auto canonical = TRY(canonical_unless_short(folder));
    if (!canonical) return none;
    auto top = git.run(*canonical, {"rev-parse", "--show-toplevel"}, GitReach::enclosing);
    if (ran_short(top)) return fdn::fail(std::move(top.error()));
    const GitFinished* t = finished(top);
    if (!t || t->exit_code != 0) return none;
    const std::string shown(fdn::trim_unicode_space(utf8_lossy(t->out)));
    auto top_canonical = TRY(canonical_unless_short(fs::path(shown)));
    if (top_canonical && *top_canonical == *canonical) return none;
    // When the top level git named cannot be resolved, its printed text is returned instead, so
    // the caller still learns that there is an enclosing tree.
    return std::optional(top_canonical ? path_text(*top_canonical) : shown);
}

// Untracked files count as dirty too, since git lists them unless its configuration says
// otherwise.
fdn::Result<bool> git_status_dirty(const GitRunner& git, const fs::path& folder) {
    auto out = run_git(git, folder, {"status", "--porcelain"});
    if (ran_short(out)) return fdn::fail(std::move(out.error()));
    const GitFinished* f = finished(out);
    return f && !f->out.empty();
}

// A git that is not installed and a git that ran and failed both end in the plain 500, without a
// cause in the text.
fdn::Error git_step_failure(std::string what, const GitOutput& out) {
    if (ran_short(out)) return fdn::Error::context(what, out.error());
    return fdn::Error(std::move(what), 500);
}

// "none" also covers a folder below a repository's top level and a repository without commits, as
// git_head_of_root gives nothing for both.
fdn::Result<json::Value> detect_vcs(const GitRunner& git, const fs::path& folder) {
    json::Value v = json::Value::object();
    if (auto rev = TRY(git_head_of_root(git, folder))) {
        v.set("kind", "git");
        v.set("headRevision", *rev);
    } else {
        v.set("kind", "none");
    }
    return v;
}

// "a\r\nb\n" gives "a" and "b": the first LF is at 2, the CR at 1 is dropped, and after the second
// LF start equals the size, so no empty last line is added. Empty lines in the middle are kept.
fdn::Result<std::vector<std::string>> git_stdout_lines(const GitOutput& out) {
    if (!out) return fdn::fail(out.error());
    std::string text = utf8_lossy(out->out);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

fdn::Result<std::string> git_stderr_text(const GitOutput& out) {
    if (!out) return fdn::fail(out.error());
    return std::string(fdn::trim_unicode_space(utf8_lossy(out->err)));
}

fdn::Result<bool> git_exit_ok(const GitOutput& out) {
    if (!out) return fdn::fail(out.error());
    return out->exit_code == 0;
}

// Splits each line at its first TAB: "M\tsrc/a.cpp" becomes status "M" and path "src/a.cpp". Lines
// without a TAB are skipped, not treated as errors.
std::vector<json::Value> collect_diff_entries(std::string_view output) {
    std::vector<json::Value> entries;
    while (auto line = next_text_line(output)) {
        std::string_view l = *line;
        auto tab = l.find('\t');
        if (tab == std::string_view::npos) continue;
        entries.push_back(json::Value::object()
                              .set("path", json::Value(fdn::trim_unicode_space(l.substr(tab + 1))))
                              .set("status", json::Value(fdn::trim_unicode_space(l.substr(0, tab)))));
    }
    return entries;
}

// Pairs with git_stderr_text, so a message can be built from its result without first checking
// whether git started.
std::string io_error_text(const fdn::Result<std::string>& r) { return r ? *r : r.error().text; }

// Lets a name be joined to a folder without leaving it: "a/b" fails on the slash, while ".." and
// ".git" fail on the leading dot. Dots further in are allowed, so "a..b" passes.
bool is_safe_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace rediru
