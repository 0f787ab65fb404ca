#pragma once
// What the run tests share: the fake runner that the real Node.js runs, a catalog holding the apps
// of category "cat", and the files a run leaves behind.
//
// The fake runner records its arguments and environment in runner-seen.json and acts by its
// --params-json: "events" (lines it appends to events.jsonl first), "grandchild" (true: a child in
// its own process group; "detached": one in a session of its own; "daemon": one forked twice, whose
// parent has ended; its pid goes to grandchild.pid), "status" (written into run.json), "fifos" (names
// of run files it replaces with FIFOs), then "mode": "exit" (with "code"), "chatter" (a line on
// standard output every 100 ms) or, by default, "sleep" (silent).
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "support/service_process.hpp"

namespace rediru::testing {

// A running re-diru over a temporary folder whose base root holds the fake runner and whose
// agent-apps root holds the catalog with "app1".
struct RunsService {
    fdn::test::TempDir tmp;
    std::filesystem::path apps = tmp / "home/Documents/LWAgentApps";
    std::optional<ServiceProcess> svc;

    // `launcher` as ServiceProcess::start takes it ({"prlimit", "--nofile=256:256"}).
    ::testing::AssertionResult start(const EnvChanges& env = {}, const std::vector<std::string>& launcher = {});
    HttpReply run(const std::string& app_id, const std::optional<std::string>& body,
                  const HeaderList& headers = kJsonContent) const;
    std::filesystem::path runs_dir() const { return apps / "cat/app1/Runs"; }
    // Mounts the folder; its mount id.
    std::string mount(const std::filesystem::path& folder) const;
    // The leases the workspace authority holds now.
    std::vector<std::string> lease_ids() const;
};

// Writes <base_root>/runner/zuzod-runner.mjs.
void write_fake_runner(const std::filesystem::path& base_root);
// A catalog at <apps_root> holding `app_ids` in category "cat", each with its bundle.
void write_catalog(const std::filesystem::path& apps_root, const std::vector<std::string>& app_ids);

// Alive: /proc knows it and it is not a zombie.
bool process_alive(pid_t pid);

fdn::json::Value read_json(const std::filesystem::path& file);
// The lines of events.jsonl (none when it is missing).
std::vector<std::string> event_lines(const std::filesystem::path& run_dir);
// The grandchild the fake runner started, once it has said so.
std::optional<pid_t> grandchild_of(const std::filesystem::path& run_dir);

}  // namespace rediru::testing
