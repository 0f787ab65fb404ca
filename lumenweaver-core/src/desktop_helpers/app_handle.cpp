#include "desktop_helpers/app_handle.hpp"

#include "shell_log/shell_log.hpp"

namespace lwcore {

AppHandle make_app_handle(Desktop& desktop, std::shared_ptr<fdn::http::WorkerPool> pool, platform::Environment env) {
    AppHandle app;
    app.desktop = &desktop;
    app.pool = std::move(pool);
    app.env = std::move(env);
    app.log = [](std::string_view line) { append_core_log(line); };
    return app;
}

bool start_blocking_task(const AppHandle& app, std::move_only_function<void()> job) {
    if (!app.pool) return false;
    return app.pool->submit(job);
}

}  // namespace lwcore
