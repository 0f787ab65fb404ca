#include "main/desktop_start.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "app_config/app_config.hpp"
#include "desktop_helpers/tray_only.hpp"
#include "launch/launch.hpp"
#include "main/bootstrap.hpp"
#include "main/shell_links.hpp"
#include "main/start_up_hook.hpp"
#include "platform/desktop_module.hpp"
#include "platform/start_error.hpp"
#include "records/install_layout.hpp"
#include "shell_log/shell_log.hpp"
#include "supervisor/pack_works.hpp"
#include "supervisor/service_process.hpp"
#include "supervisor/supervisor.hpp"
#include "updater/self_install.hpp"

namespace lwcore {

namespace {

// What the bootstrap hands the launch's later steps: the shell's services, made once it succeeded.
struct DesktopShell {
    std::shared_ptr<const ShellServices> services;
    // The shell's tasks over the desktop, made by the start-up.
    std::shared_ptr<const ShellTasks> handle;
    // The tray heartbeat, whose stop at the shell's exit removes the record.
    std::shared_ptr<TrayHeartbeat> heartbeat;
    // The lifetime that owns the start and the end; set before it runs.
    ShellLifetime* lifetime = nullptr;
};

// The file name of this program, which an installed release must carry too.
std::string own_program_name() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
    return ec || exe.filename().empty() ? std::string("lumenweaver-core") : exe.filename().string();
}

}  // namespace

// The desktop launch owns forwarding, the lock, the application and its exit; the shell core hands
// it the bootstrap, the services, the broker and the log. The lifetime made here is the only owner of
// the shell's start and end.
int run_desktop_start(const CommandLine& command_line, const platform::Environment& env) {
    // The headless desktop shows no dialogs.
    const platform::ErrorDialogPresenter presenter =
        env.raw("LW_DESKTOP") != "headless" ? platform::error_dialog_presenter(present_gtk_error_dialog, env) : nullptr;
    auto shell = std::make_shared<DesktopShell>();
    shell->heartbeat = std::make_shared<TrayHeartbeat>(env);
    DesktopLaunch launch{.args = command_line.args, .environment = env, .heartbeat = shell->heartbeat};
    launch.bootstrap = [shell, &command_line, env]() -> fdn::Result<void> {
        BootedShell booted = TRY(bootstrap_core(BootstrapOptions{command_line.profile_override, true}, env));
        const Installation& installation = *booted.installation;
        auto supervisor = std::make_shared<SupervisorState>(booted.installation, env);
        // The jobs of the programs this shell starts open before it serves: their watchdog, forked
        // without exec, holds a copy of the instance lock until it has closed what it inherited, and
        // opening waits for that. A failure stays with the jobs and answers each start, as it would
        // have at the first.
        (void)open_service_jobs(*supervisor->jobs, env);
        std::vector<std::string> full_line{command_line.program};
        full_line.insert(full_line.end(), command_line.args.begin(), command_line.args.end());
        // This shell holds the instance lock: what lies in the update folders is an earlier run's.
        const std::filesystem::path download_dir = installation.data_dir / "updates";
        const std::string program = own_program_name();
        const std::filesystem::path installed = installed_folder(installation.resource_dir, program);
        settle_update_leftovers(download_dir, installation.is_packaged ? installed : std::filesystem::path(), program);
        shell->services = std::make_shared<const ShellServices>(with_shared_parts(ShellServices{
            .installation = booted.installation,
            .supervisor = supervisor,
            .pack_windows = std::make_shared<PackWindows>(),
            .session_broker = booted.session_broker,
            .bridge = std::make_shared<BridgeState>(),
            .updater = std::make_shared<UpdaterManager>(UpdaterConfig{
                .feed_url = env.text("LW_UPDATE_ENDPOINT").value_or(
                    updater_endpoint_for_this_build(UpdaterSettings{.endpoints = {std::string(kUpdaterEndpoint)}})),
                .public_key = std::string(updater_pubkey()),
                .current_version = installation.manifest.core.version,
                .packaged = installation.is_packaged,
                .download_dir = download_dir,
                .env = env,
                .resource_dir = installed,
                .program_name = program,
                // Lets a test install as where the file system cannot exchange two folders.
                .rename_exchange = env.raw("LW_UPDATE_RENAME_EXCHANGE") != "0",
                .command_line = full_line,
                .tray_only = tray_only_requested(env, full_line),
                // Weak: the services that hold this hook belong to the shell it reaches.
                .shutdown_on_shell_exit =
                    [weak = std::weak_ptr<DesktopShell>(shell)] {
                        if (auto held = weak.lock(); held && held->lifetime) held->lifetime->end_for_restart();
                    },
                .pass_supervisor_lock = [supervisor] { std::lock_guard lock(supervisor->table_mutex); },
            }),
            // The blocking pool of the command works, which the resident start shares.
            .pool = make_blocking_pool(),
            .env = env,
        }));
        return {};
    };
    // The log file starts with the application; until then lines reach standard error only.
    launch.application_built = [shell] {
        if (shell->services) attach_core_log_file(shell->services->installation->data_dir);
    };
    // The web views' storage lies inside the product's own data folder, their caches inside its
    // cache folder.
    launch.web_storage = [shell, env]() -> std::optional<WebStorageFolders> {
        if (!shell->services) return std::nullopt;
        const Installation& installation = *shell->services->installation;
        auto cache = platform::known_folder(platform::KnownFolder::Cache, env);
        return WebStorageFolders{installation.data_dir / "webview",
                                 cache ? *cache / installation.manifest.core.product_name / "webview"
                                       : installation.data_dir / "webview-cache"};
    };
    launch.make_dispatcher = [shell] {
        return shell->services ? make_invoke_handler(*shell->services) : InvokeHandler();
    };
    // The start-up hook, with the shell's tasks over the desktop.
    launch.setup_shell = [shell, command_line](Desktop& desktop) -> fdn::Result<void> {
        if (!shell->services) return {};
        shell->handle = make_shell_tasks(desktop, *shell->services);
        // Links (the activation loop, the tray links of the windows, a second start) act from here on.
        install_deep_link_dispatch(shell->handle, shell->services);
        ShellStart start{.command_line = {command_line.program},
                         .services = shell->services,
                         .heartbeat = shell->heartbeat};
        start.command_line.insert(start.command_line.end(), command_line.args.begin(), command_line.args.end());
        return setup_shell(shell->handle, start);
    };
    launch.stop_services = [shell] {
        if (shell->services) stop_services_on_shell_exit(shell->services->supervisor->context());
    };
    launch.stop_session_broker = [shell] {
        if (shell->services && shell->services->session_broker) stop_session_broker(*shell->services->session_broker);
    };
    launch.install_held_update = [shell]() -> fdn::Result<void> {
        if (!shell->services) return {};
        return install_held_update_at_quit(*shell->services->updater);
    };
    launch.log = [](std::string_view line) { append_core_log(line); };
    launch.show_start_error = [presenter](std::string_view title, std::string_view text) {
        platform::show_start_error(title, text, presenter);
    };
    ShellLifetime lifetime(std::move(launch));
    shell->lifetime = &lifetime;
    return lifetime.run();
}

}  // namespace lwcore
