#pragma once
// The services the shell's dispatcher works with, over a small installation: a Flow pack on 3100 and
// a Build pack on 3200, the data folder a test gives, an empty supervisor table, workbench registry
// and pack-window list, no session broker, a blocking pool and the environment the test gives (empty
// unless it says). Header-only: only the test programs that link the command layer include it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"

namespace lwcore::test {

// What a test chooses of its shell.
struct TestShell {
    // Nothing reaches beyond loopback (the launcher page asks for the feed): a feed that refuses
    // unless a test serves one.
    std::string feed_base = "http://127.0.0.1:9";
    platform::Environment::Variables env;
    // The updater's settings; none: no feed, and packaged as the installation is.
    std::optional<UpdaterConfig> updater;
    // None: the shell runs without a session broker.
    std::shared_ptr<SessionBrokerHandle> session_broker;
};

// The services over `installation`: an empty supervisor table, workbench registry and pack-window
// list, no session broker, a blocking pool, `env`, and a link dispatcher and Sharing's state of their
// own.
inline std::shared_ptr<ShellServices> shell_services_over(std::shared_ptr<Installation> installation,
                                                          const platform::Environment& env) {
    auto supervisor = std::make_shared<SupervisorState>(installation, env);
    // No feed: a packaged test shell's check fails before it asks anything.
    auto updater = std::make_shared<UpdaterManager>(UpdaterConfig{.current_version = installation->manifest.core.version,
                                                                  .packaged = installation->is_packaged,
                                                                  .download_dir = installation->data_dir / "updates",
                                                                  .env = env});
    return std::make_shared<ShellServices>(with_shared_parts(ShellServices{
        .installation = std::move(installation),
        .supervisor = std::move(supervisor),
        .pack_windows = std::make_shared<PackWindows>(),
        .session_broker = nullptr,
        .bridge = std::make_shared<BridgeState>(),
        .updater = std::move(updater),
        .pool = make_blocking_pool(),
        .env = env,
    }));
}

inline std::shared_ptr<ShellServices> test_shell_services(const std::filesystem::path& data_dir,
                                                          const TestShell& shell = {}) {
    auto installation = std::make_shared<Installation>();
    installation->data_dir = data_dir;
    installation->manifest.target = "linux-x86_64";
    installation->manifest.core.version = "1.3.114";
    auto pack = [](std::string id, std::string name, std::uint16_t port) {
        PackSpec p;
        p.id = std::move(id);
        p.name = std::move(name);
        p.port = port;
        return p;
    };
    installation->manifest.packs = {pack("flow", "Flow", 3100), pack("build", "Build", 3200)};
    installation->feed_base = shell.feed_base;
    auto services = shell_services_over(installation, platform::Environment::of(shell.env));
    if (shell.updater) services->updater = std::make_shared<UpdaterManager>(*shell.updater);
    services->session_broker = shell.session_broker;
    return services;
}

}  // namespace lwcore::test
