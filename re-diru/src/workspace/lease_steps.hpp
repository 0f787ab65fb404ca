#pragma once
// Steps of the lease coroutines: lookups under the mount-state lock, and git runs and probes handed
// to the blocking pool without it. The outer Result of a pool step fails only when the pool refuses
// the work (503 while the service stops); a git run's own outcome, start failure included, is the
// inner GitOutput.
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/executors.hpp"
#include "service_core/support_readers.hpp"
#include "workspace/context.hpp"
#include "workspace/git.hpp"

namespace rediru {

// Runs `look(live)` with the mount-state lock held, on the calling coroutine: for lookups that
// neither block nor change the state. The lock is released when it returns.
template <class F>
fdn::http::Task<std::invoke_result_t<F&, const MountState&>> look_up_locked(SharedMountState& mounts, F look) {
    auto held = co_await mounts.lock();
    co_return look(std::as_const(*held));
}

inline fdn::http::Task<fdn::Result<GitOutput>> git_args_on_pool(const GitRunner& git, std::filesystem::path folder,
                                                                 std::vector<std::string> args) {
    auto ran = co_await fdn::http::try_run_blocking(
        [&]() -> std::optional<GitOutput> { return run_git(git, folder, args); });
    if (!ran) co_return fdn::fail(std::move(ran.error()));
    co_return std::move(**ran);
}

// "git -C <folder> <args...>". The arguments are words, not a braced list: g++ 12 cannot keep the
// array behind a braced list alive across a co_await in the caller.
template <class... Words>
fdn::http::Task<fdn::Result<GitOutput>> git_on_pool(const GitRunner& git, std::filesystem::path folder,
                                                    Words&&... words) {
    std::vector<std::string> args;
    args.reserve(sizeof...(Words));
    (args.emplace_back(std::forward<Words>(words)), ...);
    return git_args_on_pool(git, std::move(folder), std::move(args));
}

inline fdn::http::Task<fdn::Result<std::optional<std::string>>> rev_parse_on_pool(const GitRunner& git,
                                                                                   std::filesystem::path folder) {
    co_return co_await fdn::http::try_run_blocking([&] { return git_head_of_root(git, folder); });
}

inline fdn::http::Task<fdn::Result<bool>> status_dirty_on_pool(const GitRunner& git, std::filesystem::path folder) {
    co_return co_await fdn::http::try_run_blocking([&] { return git_status_dirty(git, folder); });
}

// Where git, run in `folder`, would find a repository above it: the top level of the enclosing
// working tree when `folder` lies inside one without being its top level; nothing when `folder` is
// a top level itself, missing, or in no working tree.
inline fdn::http::Task<fdn::Result<std::optional<std::string>>> enclosing_work_tree_on_pool(
    const GitRunner& git, std::filesystem::path folder) {
    co_return co_await fdn::http::try_run_blocking([&] { return enclosing_work_tree(git, folder); });
}

// Refuses a folder that has no repository of its own but lies inside another working tree (the
// state root may lie inside the user's checkout): `failed` followed by "<folder> is not the top level
// of a git working tree (it lies inside <top>)", at `status`. git runs there would find nothing of
// their own, and what git says then would not tell the user why.
inline fdn::http::Task<fdn::Result<>> refuse_enclosed_folder(const GitRunner& git, std::filesystem::path folder,
                                                             std::string failed, int status) {
    auto enclosing = co_await enclosing_work_tree_on_pool(git, folder);
    if (!enclosing) co_return fdn::fail(std::move(enclosing.error()));
    if (*enclosing)
        co_return fdn::fail(failed + path_text(folder) + " is not the top level of a git working tree (it lies inside " +
                                **enclosing + ")",
                            status);
    co_return fdn::Result<>{};
}

}  // namespace rediru
