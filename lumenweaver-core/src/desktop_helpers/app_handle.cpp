/*
 * Holds the link dispatch behind a mutex, builds app handles and submits blocking jobs to the
 * pool. Links are not queued: until set_link_dispatcher has stored a dispatch, dispatch_link
 * returns false.
 */
#include "desktop_helpers/app_handle.hpp"

#include "shell_log/shell_log.hpp"

namespace lwcore {

void AppShared::set_link_dispatcher(DeepLinkDispatch dispatch) {
    std::lock_guard lock(mutex_);
    dispatch_ = std::move(dispatch);
}

bool AppShared::dispatch_link(const std::string& link) const {
    DeepLinkDispatch dispatch;
    {
        std::lock_guard lock(mutex_);
        dispatch = dispatch_;
    }
    // Called unlocked: the dispatcher may take long and may start other links.
    if (!dispatch) return false;
    dispatch(link);
    return true;
}

AppHandle make_app_handle(Desktop& desktop, std::shared_ptr<fdn::http::WorkerPool> pool, platform::Environment env,
                          std::shared_ptr<AppShared> shared) {
    AppHandle app;
    app.desktop = &desktop;
    app.pool = std::move(pool);
    app.env = std::move(env);
    app.log = [](std::string_view line) { append_core_log(line); };
    // A null argument leaves the handle with the shared member it was constructed with.
    if (shared) app.shared = std::move(shared);
    return app;
}

bool start_blocking_task(const AppHandle& app, std::move_only_function<void()> job) {
    // Without a pool the job is not run inline; false tells the caller it was dropped.
    if (!app.pool) return false;
    return app.pool->submit(job);
}

}  // namespace lwcore
