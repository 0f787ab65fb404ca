#include "desktop_helpers/shell_tasks.hpp"

#include "shell_log/shell_log.hpp"

namespace lwcore {

ShellTasks shell_tasks(DesktopRoles roles, std::shared_ptr<fdn::http::WorkerPool> pool) {
    return ShellTasks{roles, std::move(pool), [](std::string_view line) { append_core_log(line); }};
}

bool start_blocking_task(const ShellTasks& tasks, std::move_only_function<void()> job) {
    if (!tasks.pool) return false;
    return tasks.pool->submit(job);
}

}  // namespace lwcore
