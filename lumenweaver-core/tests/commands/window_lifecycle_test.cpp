// The shell's window events in-process: which windows hide on close, what a destroyed window takes
// with it (its registration, its pack windows entry and, for a pack's last window, the backend this
// shell started), and the focus that makes a workbench the preferred one.
#include <gtest/gtest.h>

#include <thread>

#include "foundation/process.hpp"
#include "packs/pack_folders.hpp"
#include "shell_log/shell_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/shell_sandbox.hpp"
#include "windows/window_lifecycle.hpp"

#include "command_bench.hpp"

namespace lwcore {
namespace {

TEST(WindowLifecycle, APacksLastWindowStopsOnlyTheBackendThisShellStarted) {
    test::CommandBench bench;
    ShellServices& services = bench.services();
    attach_core_log_file(bench.data_dir());
    const std::filesystem::path log = bench.data_dir() / "logs" / "core.log";
    const DestinationServices parts{services.supervisor, services.bridge, services.pack_windows};
    const ShellTasks app = shell_tasks(roles_of(bench.desktop()), services.pool);
    bench.on_loop([&](HeadlessDesktop&) { install_window_event_handler(app, parts); });

    bench.open_window("home", "lwui://localhost/index.html");
    bench.open_window("sharing-setup", "lwui://localhost/sharing.html");
    bench.open_workbench("build-3200", "build", 3200);
    bench.open_workbench("build-3201", "build", 3201);
    bench.open_workbench("flow-3100", "flow", 3100);
    {
        std::lock_guard lock(services.pack_windows->mutex);
        services.pack_windows->windows = {{"build-3200", "build"}, {"flow-3100", "flow"}, {"build-3201", "build"}};
    }
    fdn::ProcessSpec sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"600"};
    sleeper.kill_with_parent = true;
    auto backend = fdn::start_process(sleeper);
    ASSERT_TRUE(backend.has_value());
    const int pid = backend->pid();
    {
        std::lock_guard lock(services.supervisor->table_mutex);
        services.supervisor->table.services.emplace("build", SupervisedService{std::move(*backend), std::nullopt, 3200});
    }
    const SupervisorContext supervisor = services.supervisor->context();
    auto close = [&](const std::string& label) { bench.on_loop([&](HeadlessDesktop& d) { d.close_window(label); }); };
    auto listed = [&] {
        std::lock_guard lock(services.pack_windows->mutex);
        return services.pack_windows->windows;
    };

    // The shell's own windows only hide.
    for (const std::string label : {"home", "sharing-setup"}) {
        close(label);
        EXPECT_TRUE(bench.has_line("close-prevented " + label)) << label;
        EXPECT_TRUE(bench.has_line("hidden " + label)) << label;
    }

    // A focused workbench becomes the preferred one; its destruction clears that.
    bench.on_loop([&](HeadlessDesktop& d) {
        WindowEvent focused{WindowEventKind::Focused, "build-3200", false};
        on_window_event(app, parts, focused);
        EXPECT_EQ(find_workbench_window(d, *services.bridge), std::optional<std::string>("build-3200"));
    });
    close("build-3200");
    EXPECT_FALSE(workbench_registration(*services.bridge, "build-3200"));
    EXPECT_FALSE(services.bridge->preferred_label);
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::string>>{{"flow-3100", "flow"}, {"build-3201", "build"}}));
    EXPECT_TRUE(is_supervised(supervisor, "build")) << "another build window is still open";

    // The recovery pass that follows says its reason when it cannot take the pack's guard (held here).
    auto guard = acquire_pack_guard(supervisor.pack_claims, bench.data_dir(), "build");
    ASSERT_TRUE(guard.has_value());
    close("build-3201");
    EXPECT_FALSE(is_supervised(supervisor, "build"));
    EXPECT_TRUE(test::process_gone(pid));
    std::string text;
    fdn::test::eventually([&] {
        text = test::read_file(log);
        return text.find("(last window closed)") != std::string::npos;
    }, std::chrono::seconds(60));
    const auto stopped = text.find("] last window for build closed; backend stopped\n");
    EXPECT_NE(stopped, std::string::npos) << text;
    const auto recovered = text.find("] pack build pending upgrade could not be completed (last window closed): ");
    EXPECT_NE(recovered, std::string::npos) << text;
    EXPECT_GT(recovered, stopped) << text;

    // A backend the shell did not start (no entry) is left alone and nothing is said.
    close("flow-3100");
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(workbench_registration(*services.bridge, "flow-3100"));
    (void)services.pool->wait_drained(std::chrono::milliseconds(30'000));
    EXPECT_EQ(test::read_file(log).find("last window for flow"), std::string::npos);
}

}  // namespace
}  // namespace lwcore
