// The windows of the running shell over their life, black-box: the built shell with the headless
// desktop over a developer stage whose packs "build" and "res" (resident) are the fake service. The
// launcher page opens packs, the Build page calls the bridge, the user closes windows.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "foundation/json.hpp"
#include "foundation/process.hpp"
#include "support/fake_service.hpp"
#include "support/headless_shell.hpp"
#include "support/loopback.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

// The shared Node runtime and the fake service as "build" on `build` and as "res" on `res`, "res" a
// default pack of the profile; each service writes what it is (its pid) to <root>/<id>.json.
void prepare_stage(const ShellSandbox& box, unsigned short build, unsigned short res) {
    fs::create_directories(box.stage() / "store" / "node-22.11.0" / "bin");
    fs::create_symlink("/usr/bin/node", box.stage() / "store" / "node-22.11.0" / "bin" / "node");
    auto pack = [&](const std::string& id, const std::string& name, unsigned short port) {
        write_fake_service(box.stage() / "packs" / id / "server.js");
        json::Value args = json::Value::array();
        args.push("--port={port}");
        args.push("--dump=" + (box.root() / (id + ".json")).string());
        return R"({"id": ")" + id + R"(", "name": ")" + name + R"(", "port": )" + std::to_string(port) +
               R"(, "health": "/health", "entry": "server.js", "args": )" + json::to_compact(args) + "}";
    };
    box.set_manifest(R"({
  "schema": "lumenweaver.runtime-manifest.v1",
  "target": "linux-x86_64",
  "core": {"id": "lumenweaver-core", "productName": "Lumenweaver", "identifier": "app.lumenweaver.core", "version": "1.3.114"},
  "node": {"version": "22.11.0", "storeSlot": "node-22.11.0", "file": "bin/node"},
  "packs": [)" + pack("build", "LW Code Build", build) + ",\n" + pack("res", "Res", res) + R"(],
  "profiles": {
    "full": {"defaultPacks": ["res"], "trayFaces": ["home", "sharing", "quit"], "firstRun": "home"},
    "compute": {"defaultPacks": ["res"], "trayFaces": ["sharing", "quit"], "firstRun": "sharing"}
  }
}
)");
}

// The pid a fake service wrote about itself.
int service_pid(const fs::path& dump) {
    auto text = wait_for_file(dump);
    if (!text) return -1;
    auto parsed = json::parse_value(*text);
    const json::Value* pid = parsed ? parsed->find("pid") : nullptr;
    return pid && pid->is_u64() ? static_cast<int>(pid->as_u64()) : -1;
}

class WorkbenchWindows : public ::testing::Test {
protected:
    // Sends one call and waits for its reply.
    std::string call(HeadlessShell& shell, const std::string& line) {
        const std::size_t before = shell.replies().size();
        shell.send(line);
        auto replies = shell.wait_for_replies(before + 1);
        return replies.size() > before ? replies[before] : "no reply";
    }

    ShellSandbox box_;
    const fdn::test::ReservedPort build_port_, res_port_;
    const unsigned short build_ = build_port_.port();
    const unsigned short res_ = res_port_.port();
};

TEST_F(WorkbenchWindows, ClosingWindowsHidesTheShellsOwnAndStopsALastWindowsBackend) {
    prepare_stage(box_, build_, res_);
    HeadlessShell shell(box_, {{"LW_SUPERVISOR_TIME_SCALE", "0.5"}});
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    const std::string b = std::to_string(build_);
    const std::string label = "build-" + b;

    shell.send("close home");
    ASSERT_TRUE(shell.wait_for_line("hidden home")) << shell.out();
    EXPECT_EQ(call(shell, R"(invoke home open_pack {"id":"team"})"), R"(ok {"ok":true,"window":"sharing"})");
    EXPECT_EQ(call(shell, R"(invoke home open_pack {"id":"build"})"), R"(ok {"ok":true,"port":)" + b + R"(,"reused":false})");
    const int first = service_pid(box_.root() / "build.json");
    ASSERT_GT(first, 0);

    // The Build page's bridge, from its own window.
    EXPECT_EQ(call(shell, "invoke " + label + R"( desktop_list_windows {})"),
              R"(ok [{"windowId":")" + label + R"(","port":)" + b +
                  R"(,"workDir":"","workspaceName":"Empty Window","title":"LW Code Build","isCurrent":true,"isFocused":true}])");
    EXPECT_TRUE(call(shell, "invoke " + label + R"( desktop_set_setup_state {"payload":{"completed":true,"step":1}})")
                    .starts_with(R"(ok {"completed":true,"reason":"",)"));
    EXPECT_NE(read_file(box_.data_dir() / "desktop-setup-state-build.json").find("\"step\": 1\n}\n"), std::string::npos);

    // A restart replaces the backend and reloads the page from its root.
    fs::remove(box_.root() / "build.json");
    EXPECT_EQ(call(shell, "invoke " + label + " desktop_restart_backend {}"), R"(ok {"ok":true,"port":)" + b + "}");
    EXPECT_TRUE(process_gone(first));
    EXPECT_TRUE(wait_for_log(shell, "] pack build restart requested from its workbench")) << shell.err();
    EXPECT_TRUE(shell.wait_for_line("navigated " + label + " http://127.0.0.1:" + b + "/")) << shell.out();
    const int second = service_pid(box_.root() / "build.json");
    ASSERT_GT(second, 0);

    // Its last window closes: the backend this shell started stops, off the loop thread.
    shell.send("close " + label);
    ASSERT_TRUE(wait_for_log(shell, "] last window for build closed; backend stopped")) << shell.err();
    EXPECT_TRUE(process_gone(second));

    // A resident pack keeps running after its last window.
    EXPECT_EQ(call(shell, R"(invoke home open_pack {"id":"res"})"),
              R"(ok {"ok":true,"port":)" + std::to_string(res_) + R"(,"reused":false})");
    const int resident = service_pid(box_.root() / "res.json");
    ASSERT_GT(resident, 0);
    shell.send("close res-" + std::to_string(res_));
    ASSERT_TRUE(shell.wait_for_line("window-destroyed res-" + std::to_string(res_)));
    shell.settle();
    EXPECT_EQ(::kill(resident, 0), 0) << "the resident backend was stopped";
    EXPECT_EQ(shell.err().find("last window for res"), std::string::npos) << shell.err();
    EXPECT_EQ(shell.out().find("window-destroyed home"), std::string::npos);
}

TEST_F(WorkbenchWindows, ARestartLeavesABackendItDidNotStartAlone) {
    prepare_stage(box_, build_, res_);
    fdn::ProcessSpec foreign;
    foreign.program = "/usr/bin/node";
    foreign.args = {(box_.stage() / "packs" / "build" / "server.js").string(), "--port=" + std::to_string(build_)};
    foreign.kill_with_parent = true;
    auto server = fdn::start_process(foreign);
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE(wait_for_listener(build_));
    HeadlessShell shell(box_, {{"LW_SUPERVISOR_TIME_SCALE", "0.5"}});
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    const std::string b = std::to_string(build_);

    EXPECT_EQ(call(shell, R"(invoke home open_pack {"id":"build"})"), R"(ok {"ok":true,"port":)" + b + R"(,"reused":false})");
    EXPECT_EQ(call(shell, "invoke build-" + b + " desktop_restart_backend {}"),
              "error the backend on :" + b + " was not started by Lumenweaver; restart it where it was started");
    shell.send("close build-" + b);
    ASSERT_TRUE(shell.wait_for_line("window-destroyed build-" + b));
    shell.settle();
    auto alive = server->poll();
    EXPECT_TRUE(alive && !*alive) << "the foreign backend was stopped";
    EXPECT_EQ(shell.err().find("last window for build"), std::string::npos) << shell.err();
    (void)server->kill_tree();
}

}  // namespace
}  // namespace lwcore::test
