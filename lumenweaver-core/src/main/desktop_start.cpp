#include "main/desktop_start.hpp"

#include <memory>

#include "launch/launch.hpp"
#include "main/bootstrap.hpp"
#include "platform/desktop_module.hpp"
#include "platform/start_error.hpp"
#include "shell_log/shell_log.hpp"
#include "supervisor/pack_works.hpp"
#include "supervisor/supervisor.hpp"

namespace lwcore {

// The desktop launch owns forwarding, the lock, the application and its exit; the shell core hands
// it the bootstrap, the broker and the log.
int run_desktop_start(const CommandLine& command_line, const platform::Environment& env) {
    // The headless desktop shows no dialogs.
    if (env.raw("LW_DESKTOP") != "headless") platform::set_error_dialog_presenter(present_gtk_error_dialog, env);
    static std::shared_ptr<AppState> state;
    DesktopLaunch launch;
    launch.args = command_line.args;
    launch.environment = env;
    launch.bootstrap = [&command_line, env]() -> fdn::Result<void> {
        state = TRY(bootstrap_core(BootstrapOptions{command_line.profile_override, true}, env));
        // The log file starts with the application; until then lines reach standard error only.
        attach_core_log_file(state->data_dir, [] { return application_handle() != nullptr; });
        return {};
    };
    // The web views' storage lies inside the product's own data folder, their caches inside its
    // cache folder.
    launch.web_storage = [env]() -> std::optional<WebStorageFolders> {
        if (!state) return std::nullopt;
        auto cache = platform::known_folder(platform::KnownFolder::Cache, env);
        return WebStorageFolders{state->data_dir / "webview",
                                 cache ? *cache / state->manifest.core.product_name / "webview"
                                       : state->data_dir / "webview-cache"};
    };
    // The blocking pool of the command works, which the resident start shares.
    static std::shared_ptr<fdn::http::WorkerPool> pool;
    launch.make_dispatcher = [env] {
        if (!pool) pool = make_blocking_pool();
        auto services = std::make_shared<const ShellServices>(ShellServices{state, std::make_shared<BridgeState>(), pool, env});
        return make_invoke_handler(std::move(services));
    };
    launch.start_resident_packs = [] {
        if (!state) return;
        if (!pool) pool = make_blocking_pool();
        fdn::http::WorkerPool::Job job = [s = state] { start_resident_packs(s->supervisor_context()); };
        (void)pool->submit(job);
    };
    launch.stop_services = [] {
        if (state) stop_services_on_shell_exit(state->supervisor_context());
    };
    launch.stop_session_broker = [] {
        if (state && state->session_broker) stop_session_broker(*state->session_broker);
    };
    launch.log = [](std::string_view line) { append_core_log(line); };
    launch.show_start_error = [](std::string_view title, std::string_view text) { platform::show_start_error(title, text); };
    return run_desktop_launch(std::move(launch));
}

}  // namespace lwcore
