#include "desktop_helpers/shell_tasks.hpp"

#include "shell_log/shell_log.hpp"

namespace lwcore {

ShellTasks shell_tasks(DesktopRoles roles, std::shared_ptr<fdn::http::WorkerPool> pool) {
    return ShellTasks{roles, std::move(pool), [](std::string_view line) { append_core_log(line); }};
}

bool start_blocking_task(const ShellTasks& tasks, std::move_only_function<void()> job) {
    if (!tasks.pool || !tasks.work) return false;
    // The job may reach the desktop's roles for as long as it runs: it holds the desktop open.
    auto held = tasks.work->hold(std::move(job));
    return held && tasks.pool->submit(*held);
}

}  // namespace lwcore
