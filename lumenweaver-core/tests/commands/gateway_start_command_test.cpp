// start_local_gateway from the Sharing setup view, in-process against a fake identity authority and
// the fake worker program as the launcher: the Sharing panel it opens once the gateway is up meets the
// shell's one Sharing open mark, as every other Sharing open does.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop_helpers/window_helpers.hpp"
#include "session_broker/session_contract.hpp"
#include "session_broker/session_store.hpp"
#include "shell_log/shell_log.hpp"
#include "support/env_guard.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_worker_program.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

#include "command_bench.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

TEST(GatewayStartCommand, ItsSharingOpenMeetsTheShellsOneMark) {
    fdn::test::TempDir dir("lw-gateway-start");
    const fs::path home = dir.path() / "home";
    const fs::path worker_home = home / "wh";
    // The worker's program writes its receipt below the process's own home.
    test::EnvGuard process_env;
    process_env.set("HOME", home.string());
    test::write_file(worker_home / "config.json", R"({"session":"tok","platformAccountId":"acct-1"})");
    test::FakeWorkerProgram worker(dir.path() / "worker-records");
    worker.install_at(home / ".rovoze" / "bin" / "rovoze");
    worker.behave({.out = "gateway up"});
    test::FakeIdentity identity;
    auto broker = std::make_shared<SessionBrokerHandle>();
    broker->identity_origin = identity.origin();
    broker->store = open_session_store(dir.path() / "broker");
    const StoredSession signed_in{std::string(kSessionSchema), test::fake_session_token(), identity.origin(), "acct-1",
                                  std::nullopt, "Ada", std::nullopt, std::nullopt, std::string(kSessionAudience)};
    ASSERT_TRUE(store_session_locked(*broker->store, signed_in));
    test::ClosedPort gateway;

    test::CommandBench bench({.env = {{"HOME", home.string()},
                                      {"PATH", "/usr/bin:/bin"},
                                      {"ROVOZE_WORKER_HOME", worker_home.string()},
                                      {"ROVOZE_GATEWAY_PORT", std::to_string(gateway.port())}},
                              .session_broker = broker});
    attach_core_log_file(bench.data_dir());
    const fs::path log = bench.data_dir() / "logs" / "core.log";
    const std::string setup(kSharingSetupLabel);
    bench.open_window(setup, packaged_sharing_url());
    const std::string started = R"(ok {"ok":true,"exitCode":0,"stdout":"gateway up","stderr":""})";
    const std::string coalesced = "Rovoze Sharing open already in progress; coalescing repeated activation";

    // Another Sharing open of the shell is running: the gateway start's open is coalesced into it, as
    // every other request is.
    ASSERT_TRUE(bench.services().sharing->begin_open());
    EXPECT_EQ(bench.call(setup, "start_local_gateway"), started);
    EXPECT_NE(test::read_file(log).find(coalesced), std::string::npos) << test::read_file(log);

    // Once it has ended, the gateway start opens the panel: the setup view is refreshed and comes forward.
    bench.services().sharing->end_open();
    EXPECT_EQ(bench.call(setup, "start_local_gateway"), started);
    EXPECT_TRUE(bench.wait_for_line("focused " + setup));
    EXPECT_EQ(worker.history(), (std::vector<std::string>{"up", "up"}));
}

}  // namespace
}  // namespace lwcore
