#pragma once
// The real GTK desktop over the shell's services, for tests under a private X server: the development
// installation they start from, the desktop with the shell's page calls and tasks, and a run that a
// watchdog ends (exit code 99) when nothing else ends it in time. Header-only: only the test
// programs that link the GTK desktop include it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "app_config/app_config.hpp"
#include "commands/page_calls.hpp"
#include "main/shell_links.hpp"
#include "platform/desktop_gtk.hpp"
#include "support/desktop_content.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/shell_services.hpp"

namespace lwcore::test {

// A development stage's installation in `home`: resources and data below it, no packs.
inline std::shared_ptr<Installation> development_installation(const std::filesystem::path& home) {
    auto inst = std::make_shared<Installation>();
    inst->resource_dir = home / "resources";
    inst->data_dir = home / "data";
    inst->node_path = "/usr/bin/node";
    inst->is_packaged = false;
    inst->manifest.core.version = "1.3.114";
    return inst;
}

// A development installation in `home` whose one pack, "build", is served at `port` by the fake
// service (started with `args` when given), and the shell's services over it with HOME set to `home`.
struct BuildPackShell {
    std::shared_ptr<Installation> inst;
    std::shared_ptr<ShellServices> services;
};
inline BuildPackShell build_pack_shell(const std::filesystem::path& home, std::uint16_t port,
                                       std::optional<std::vector<std::string>> args = std::nullopt) {
    auto inst = development_installation(home);
    PackSpec build;
    build.id = "build";
    build.name = "LW Code Build";
    build.port = port;
    build.entry = "server.js";
    build.args = std::move(args);
    build.health = "/health";
    write_fake_service(inst->resource_dir / "packs" / "build" / "server.js");
    inst->manifest.packs.push_back(build);
    const auto env = platform::Environment::of({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}});
    auto services = shell_services_over(inst, env);
    return {std::move(inst), std::move(services)};
}

struct GtkShell {
    std::shared_ptr<const AppContext> context;
    std::unique_ptr<Desktop> desktop;
    std::shared_ptr<const ShellTasks> handle;
};

// The GTK desktop over `services`, its pages' calls going to the shell's commands and the services'
// links to the shell's link dispatch.
inline fdn::Result<GtkShell> make_gtk_shell(const std::shared_ptr<ShellServices>& services) {
    auto context = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    auto desktop = TRY(make_gtk_desktop(test::shown_content(*context)));
    desktop->set_page_call_handler(page_call_handler(context, make_invoke_handler(*services), services->env));
    auto handle = make_shell_tasks(*desktop, *services);
    install_deep_link_dispatch(handle, services);
    return GtkShell{std::move(context), std::move(desktop), std::move(handle)};
}

// `desktop.run(on_run)`, stopped with exit code 99 when it has not ended within `bound` (90 s unless
// said).
inline int run_with_watchdog(Desktop& desktop, RunEventHandler on_run,
                             std::chrono::seconds bound = std::chrono::seconds(90)) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        if (!fdn::test::eventually([&] { return done.load(); }, bound)) desktop.exit(99);
    });
    const int code = desktop.run(std::move(on_run));
    done = true;
    watchdog.join();
    return code;
}

}  // namespace lwcore::test
