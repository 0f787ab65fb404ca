#pragma once
// The services the shell's dispatcher works with, over a small shell state: a Flow pack on 3100 and a
// Build pack on 3200, the data folder a test gives, an empty workbench registry, a blocking pool and
// an empty environment. Header-only: only the test programs that link the command layer include it.
#include <filesystem>
#include <memory>

#include "commands/dispatcher.hpp"

namespace lwcore::test {

inline std::shared_ptr<ShellServices> test_shell_services(const std::filesystem::path& data_dir) {
    auto state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    state->manifest.target = "linux-x86_64";
    state->manifest.core.version = "1.3.114";
    auto pack = [](std::string id, std::string name, std::uint16_t port) {
        PackSpec p;
        p.id = std::move(id);
        p.name = std::move(name);
        p.port = port;
        return p;
    };
    state->manifest.packs = {pack("flow", "Flow", 3100), pack("build", "Build", 3200)};
    state->feed_base = "https://releases.lumenweaver.app";
    return std::make_shared<ShellServices>(
        ShellServices{state, std::make_shared<BridgeState>(), make_blocking_pool(), platform::Environment::of({})});
}

}  // namespace lwcore::test
