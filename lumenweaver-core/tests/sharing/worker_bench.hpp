#pragma once
// What the sharing works' in-process tests stand on: a shell sandbox whose home has the fake worker
// program as the launcher (~/.rovoze/bin/rovoze), the process environment pointing at a worker home
// and a gateway port, and an installation over the sandbox's stage; and, for the works that need the
// desktop's account, a fake identity authority and a session broker handle over a session store.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "records/installation.hpp"
#include "supervisor/service_process.hpp"
#include "records/runtime_manifest.hpp"
#include "session_broker/session_broker.hpp"
#include "session_broker/session_contract.hpp"
#include "session_broker/session_store.hpp"
#include "support/env_guard.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_worker_program.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {

class WorkerBench : public ::testing::Test {
protected:
    // The worker home `home_name` below the sandbox's home, and the gateway on `gateway_port`.
    void prepare(const std::string& home_name, std::uint16_t gateway_port) {
        worker_home_ = box_.home() / home_name;
        env_.set("HOME", box_.home().string());
        env_.set("XDG_DATA_HOME", box_.xdg_data().string());
        env_.set("ROVOZE_WORKER_HOME", worker_home_.string());
        env_.set("ROVOZE_GATEWAY_PORT", std::to_string(gateway_port));
        worker_.install_at(launcher());
        installation_.manifest = *parse_runtime_manifest(manifest_text());
        installation_.resource_dir = box_.stage();
        installation_.data_dir = box_.data_dir();
    }
    std::filesystem::path home() const { return worker_home_; }
    std::filesystem::path launcher() const { return box_.home() / ".rovoze" / "bin" / "rovoze"; }

    ShellSandbox box_;
    EnvGuard env_;
    FakeWorkerProgram worker_{box_.root() / "worker-records"};
    Installation installation_;
    // The shell's jobs, in which the worker's program runs (also from the benches' const helpers).
    mutable ServiceJobs jobs_;

private:
    std::filesystem::path worker_home_;
};

class AccountWorkerBench : public WorkerBench {
protected:
    void prepare(const std::string& home_name, std::uint16_t gateway_port) {
        WorkerBench::prepare(home_name, gateway_port);
        broker_->identity_origin = identity_.origin();
        broker_->store = store_;
    }
    // The desktop signed in as "acct-1" ("Ada"), in `tenant`.
    void sign_in(std::optional<std::string> tenant = std::nullopt) {
        StoredSession s{std::string(kSessionSchema), fake_session_token(), identity_.origin(), "acct-1", std::nullopt,
                        "Ada", std::move(tenant), std::nullopt, std::string(kSessionAudience)};
        ASSERT_TRUE(store_session_locked(*store_, s));
    }

    FakeIdentity identity_;
    std::shared_ptr<const DpapiSessionStore> store_ = open_session_store(box_.root() / "broker");
    std::shared_ptr<SessionBrokerHandle> broker_ = std::make_shared<SessionBrokerHandle>();
};

}  // namespace lwcore::test
