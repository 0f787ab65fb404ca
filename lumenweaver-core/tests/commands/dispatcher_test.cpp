// The dispatcher as pages reach it: exact names, the argument rules, every command task reaching its
// work, and the answers of works that fail, throw or cannot start.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "command_bench.hpp"
#include "support/page_server.hpp"
#include "commands/command_handlers.hpp"

namespace lwcore {
namespace {

// The page address used for calls from the shell's own window; the widened grants in the first
// test admit it as a Local origin.
const std::string kHome = "lwui://localhost/index.html";

// The first half sends each listed name to the dispatcher and accepts any answer but "unknown".
// The second half sends misspelt names through a page-call handler whose permission table has been
// widened to admit them, so the refusal has to come from the dispatcher.
TEST(Dispatcher, EveryNameReachesItsHandlerAndNoOtherNameDoes) {
    test::CommandBench bench;
    // Pins the size of the list. The loop below walks the list itself and would still pass if a
    // name dropped out of it, so adding or removing a command means changing this number.
    ASSERT_EQ(dispatcher_command_names().size(), 56u);
    // The arguments default to "{}", so a command that needs a key answers with an argument error.
    // That still counts as reached, because the name was matched first.
    for (const auto& name : dispatcher_command_names())
        EXPECT_NE(bench.dispatch("home", kHome, name), "unknown") << name;

    // Names the permission check would admit but no handler knows end in "not found".
    std::vector<std::string> near = {"Install_pack", "install_pac", "install_pack ", "list_packs\n", "INSTALL_PACK",
                                     "desktop_open_app_windo", "open_pack_x", "", "update", "a_name_of_24_bytes_xxxxx",
                                     "desktop_list_windows_and_more_of_it"};
    // Adds three variants for each name: install_pack gives "Install_pack", "install_pac" and
    // "install_pack " with a trailing space. Some repeat entries of the fixed list, which does no
    // harm, since granting a name twice stores the same grant and each call has its own promise.
    for (const auto& name : dispatcher_command_names()) {
        std::string upper = name;
        // Shifts a lowercase ASCII letter to its capital, 'i' to 'I' for example. It relies on
        // command names starting with such a letter.
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        near.push_back(upper);
        near.push_back(name.substr(0, name.size() - 1));
        near.push_back(name + " ");
    }
    AppContext context = build_context(PageSet::embedded());
    // A changed copy of the table, reached through a plain pointer in the context. It has to
    // outlive the handler built below, and does so because it is declared before it in the same
    // scope.
    PermissionTable table = permission_table();
    // Without a grant the permission check would answer "not allowed by ACL", and the name would
    // not get as far as the dispatcher.
    for (const auto& name : near) table.grants[name] = {{OriginKind::Local, "", {"*"}, {}}};
    context.permissions = &table;
    // The bench's own handler was built with the unwidened permissions, so bench.call() cannot be
    // used here. This one combines the widened context with a new dispatcher over the same
    // services.
    auto handler = page_call_handler(std::make_shared<const AppContext>(std::move(context)),
                                     make_invoke_handler(bench.services()),
                                     platform::Environment::of({}));
    bench.open_window("home", kHome);
    for (const auto& name : near) {
        std::promise<std::string> answer;
        // roles_of reads the desktop, so the handler is called on the loop thread, where page
        // calls run. The answer may come after on_loop returns; the promise is still alive then,
        // because get() below waits for it in the same iteration.
        bench.on_loop([&](HeadlessDesktop& d) {
            handler(roles_of(d), {"home", kHome}, PageCall{name, "{}"}, [&answer](fdn::Result<std::string> r) {
                answer.set_value(r ? "ok " + *r : r.error().text);
            });
        });
        // The name is echoed unchanged, including spaces and line breaks. The empty name therefore
        // gives "Command  not found" with two spaces.
        EXPECT_EQ(answer.get_future().get(), "Command " + name + " not found");
    }
}

// Sends good and bad arguments through the full page-call path and compares the exact answer. Rows
// with acceptable arguments are expected to fail later, inside the command's work, and that later
// error shows that the arguments were read.
TEST(Dispatcher, ArgumentsAreReadByTheirExactRules) {
    // The feed offers no packs, so install_pack with a valid id ends in "not offered" and installs
    // nothing.
    test::PageServer feed(std::map<std::string, std::string>{{"/packs/linux-x86_64/packs.json",
                            R"({"schema":"1","channel":"stable","target":"t","packs":[],"extra":{}})"}});
    // Port 0 would mean that the server is not listening, and the feed address built from it below
    // would be useless.
    ASSERT_NE(feed.port(), 0);
    // Only the feed is set and no home folder is given. The sharing commands therefore answer
    // "cannot locate the user home directory" as soon as their arguments have passed.
    test::CommandBench bench({.feed_base = "http://127.0.0.1:" + std::to_string(feed.port())});
    bench.open_window("home", kHome);
    const std::string u32_error = "error invalid args `reservedSeats` for command `share_set_self_reserve`: ";
    struct Row { std::string command, args, expect; bool bytes = false; };
    // For a u32 the limit lies between 4294967295, which is accepted, and 4294967296, one more,
    // which is refused. A null is a wrong type for the required id and enabled, but counts as
    // absent for the optional reveal and dirPath, while body accepts it as a value. Unknown keys
    // such as extra are ignored, and an empty array reads like an object without keys.
    const Row rows[] = {
        {"install_pack", "{}", "error invalid args `id` for command `install_pack`: command install_pack missing required key id"},
        {"install_pack", R"({"id":5})", "error invalid args `id` for command `install_pack`: invalid type: integer `5`, expected a string"},
        {"install_pack", R"({"id":null})", "error invalid args `id` for command `install_pack`: invalid type: null, expected a string"},
        {"install_pack", "[]", "error invalid args `id` for command `install_pack`: command install_pack missing required key id"},
        {"install_pack", R"({"id":"flow"})", "error invalid args `id` for command `install_pack`: command install_pack expected a "
                                             "value for key id but the IPC call used a bytes payload", true},
        {"install_pack", R"({"id":"flow","extra":1})", "error pack flow not offered for linux-x86_64"},
        {"share_set_self_reserve", R"({"provider":"x","reservedSeats":-1})", u32_error + "invalid value: integer `-1`, expected u32"},
        {"share_set_self_reserve", R"({"provider":"x","reservedSeats":1.5})", u32_error + "invalid type: floating point `1.5`, expected u32"},
        {"share_set_self_reserve", R"({"provider":"x","reservedSeats":4294967296})", u32_error + "invalid value: integer `4294967296`, expected u32"},
        {"share_set_self_reserve", R"({"provider":"x","reservedSeats":"3"})", u32_error + "invalid type: string \"3\", expected u32"},
        {"share_set_self_reserve", R"({"provider":"x","reservedSeats":4294967295})", "error cannot locate the user home directory"},
        // Arguments are read in their order: the first failure answers.
        {"share_set_self_reserve", R"({"reservedSeats":-1})", "error invalid args `provider` for command `share_set_self_reserve`: command share_set_self_reserve missing required key provider"},
        {"share_purpose_set", R"({"home":"/h","confirmDrain":"yes"})", "error invalid args `purpose` for command `share_purpose_set`: command share_purpose_set missing required key purpose"},
        {"share_purpose_set", R"({"home":"/h","purpose":"p","confirmDrain":"yes"})", "error invalid args `confirmDrain` for command `share_purpose_set`: invalid type: string \"yes\", expected a boolean"},
        {"share_schedule_put", R"({"body":null})", "error cannot locate the user home directory"},
        {"share_schedule_put", "{}", "error invalid args `body` for command `share_schedule_put`: command share_schedule_put missing required key body"},
        {"tray_autostart_set", R"({"enabled":null})", "error invalid args `enabled` for command `tray_autostart_set`: invalid type: null, expected a boolean"},
        {"open_local_path", R"({"path":"/x","reveal":null})", "error path not found"},
        {"open_local_path", R"({"path":"/x","reveal":1})", "error invalid args `reveal` for command `open_local_path`: invalid type: integer `1`, expected a boolean"},
        // The arguments come before the caller check.
        {"desktop_notify_workspace_switch", R"({"dirPath":5})", "error invalid args `dirPath` for command `desktop_notify_workspace_switch`: invalid type: integer `5`, expected a string"},
        {"desktop_notify_workspace_switch", R"({"dirPath":null})", "error desktop bridge is only available to Build and Flow windows"},
    };
    for (const auto& r : rows) EXPECT_EQ(bench.call("home", r.command, r.args, r.bytes), r.expect) << r.command << " " << r.args;
    // Nothing was installed: no progress reached a page.
    for (const auto& line : bench.lines()) EXPECT_EQ(line.find("lw:pack-progress"), std::string::npos) << line;
}

// The permission items of the guidance document, as its "permissions" member.
constexpr std::string_view kGuidanceItems =
    R"("permissions":[{"id":"files","label":"Controlled Folder Access","required":false,"status":"manual",)"
    R"("detail":"If Windows Security blocks writes, allow Lumenweaver once in ransomware protection settings."},)"
    R"({"id":"screen","label":"Screen Capture","required":false,"status":"not-required",)"
    R"("detail":"Windows normally grants browser screenshots without a separate permanent prompt."}])";

// Calls the commands from a Flow workbench window and expects the answer of the first obstacle
// that each one's work meets in this setup. Such an answer shows that the name is tied to the
// right work without starting a real service or gateway.
TEST(Dispatcher, EveryCommandTaskReachesItsWork) {
    test::PageServer feed(std::map<std::string, std::string>{{"/packs/linux-x86_64/packs.json",
                            R"({"schema":"1","channel":"stable","target":"t","packs":[],"extra":{}})"}});
    ASSERT_NE(feed.port(), 0);
    // A worker home without a device token: the sharing works stop at it, before any gateway.
    fdn::test::TempDir home{"lw-commands-home"};
    // The directory has to exist before the stream below can create the file in it. That stream is
    // a temporary, so config.json is written and closed at the end of its statement, before the
    // bench starts.
    std::filesystem::create_directories(home / "wh");
    std::ofstream(home / "wh" / "config.json") << "{}";
    // The feed server and the home folder are declared before the bench and so are destroyed after
    // it. Works that the bench's destructor still waits for can go on using both.
    test::CommandBench bench({.feed_base = "http://127.0.0.1:" + std::to_string(feed.port()),
                              .env = {{"HOME", home.path().string()}, {"ROVOZE_WORKER_HOME", (home / "wh").string()}}});
    // Registration as a workbench is what lets the desktop commands through; the same kind of call
    // from the "home" window is refused as not coming from a Build or Flow window.
    bench.open_workbench("flow-3100", "flow", 3100);
    // Shared by the rows whose work stops at the missing device token. Two rows append a second
    // reason, because their work also looks for the command line program and reports both
    // failures.
    const std::string gateway = "error worker config has no device token yet; sign in first.";
    // The bench's environment names no PATH with the worker's program on it.
    struct Row { std::string command, args, expect; };
    // The bench scripts no choice for the file and folder dialogs, so the pickers answer as
    // canceled. With confirm set to false, discard_stale_gateway_receipt stops before the worker
    // config is looked at, which is why its row does not expect the token error.
    const Row rows[] = {
        {"open_pack", R"({"id":"build","dir":"/w"})", "error Build is not a launchable workbench"},
        {"stop_pack", R"({"id":"build"})", R"(ok {"ok":true,"stopped":false})"},
        {"install_pack", R"({"id":"build"})", "error pack build not offered for linux-x86_64"},
        {"fetch_pack_feed", "{}", R"(ok {"schema":"1","channel":"stable","target":"t","slots":{},"packs":[]})"},
        {"apply_pending_upgrade", R"({"id":"build"})", R"(ok {"ok":true,"id":"build","state":"none"})"},
        {"service_status", "{}", R"(ok {"services":[],"logDir":")" + (bench.data_dir() / "logs").string() + "\"}"},
        // The test shell's updater has no key: its check fails before it asks any feed.
        {"update_check", "{}",
         R"(ok {"status":"error","updateInfo":null,"downloadProgress":0,)"
         R"("error":"updater unavailable: updater public key is invalid: no comment line","lastCheckedAt":null})"},
        {"session_broker_status", "{}", "error Core session broker is not running"},
        {"logout_rovoze", "{}", "error Core session broker is not running"},
        {"open_rovoze_login", "{}", "error Core session broker is not running"},
        {"open_rovoze_website", "{}", "error Core session broker is not running"},
        {"share_status", "{}", gateway},
        {"share_control", R"({"action":"pause"})", gateway},
        {"share_set_self_reserve", R"({"provider":"p","reservedSeats":2})", gateway},
        {"share_schedule_put", R"({"body":{}})", gateway},
        {"share_policy_put", R"({"body":[]})", gateway},
        {"share_purpose_set", R"({"home":"/h","purpose":"p"})", gateway},
        {"share_resource_mode_set", R"({"home":"/h"})", gateway},
        {"enroll_device", R"({"installCode":"c"})", gateway},
        {"connect_device", "{}", gateway},
        {"start_local_gateway", "{}", gateway},
        {"discard_stale_gateway_receipt", R"({"confirm":false})", "error confirm=true required"},
        {"live_panel_url", "{}", gateway},
        {"renew_sharing_panel_session", "{}", "error this command is available only to the Rovoze Sharing panel this device opened"},
        {"report_sharing_panel_session", R"({"authorized":true})", "error this command is available only to the Rovoze Sharing panel this device opened"},
        {"pick_directory", "{}", R"(ok {"canceled":true,"path":null})"},
        {"list_local_resources", "{}", gateway + "; rovoze CLI unavailable: not found in PATH"},
        {"fulfill_tray_intents", "{}", gateway},
        {"add_workspace_folder", "{}", R"(ok {"canceled":true,"ok":false})"},
        {"open_local_path", R"({"path":"/x","reveal":true})", "error path not found"},
        {"pick_and_open_folder", "{}", R"(ok {"canceled":true,"ok":false})"},
        {"pick_and_open_file", "{}", R"(ok {"canceled":true,"ok":false})"},
        {"import_local_workspaces", "{}", gateway + "; rovoze CLI unavailable: not found in PATH"},
        {"desktop_pick_file", R"({"options":"any value"})", R"(ok {"canceled":true,"path":null})"},
        {"desktop_pick_directory", "{}", R"(ok {"canceled":true,"path":null})"},
        {"desktop_restart_backend", "{}", "error Flow is not installed. Install it first."},
        {"desktop_request_permissions", "{}", R"(ok {"ok":true,"platform":"linux",)" + std::string(kGuidanceItems) + R"(,"needsAttention":false})"},
        {"desktop_open_app_window", "{}", R"(ok {"ok":true,"windowId":"flowapp-3100-1","port":3100})"},
    };
    // EXPECT carries on after a mismatch, so one run reports each failing row by its command name.
    for (const auto& r : rows) EXPECT_EQ(bench.call("flow-3100", r.command, r.args), r.expect) << r.command;
    // The presence record carries the time of the probe; this process is the running shell.
    EXPECT_TRUE(bench.call("flow-3100", "tray_presence", "{}")
                    .starts_with(R"(ok {"schema":"rovoze.tray-presence.v1","state":"present","honest":true,)"));
    // The two authority-role commands are not granted to pages; the dispatcher still knows them.
    const std::string url = "http://127.0.0.1:3100/";
    // dispatch() goes past the permission check that call() would apply, which is the way to reach
    // commands that pages are not granted.
    EXPECT_EQ(bench.dispatch("flow-3100", url, "authority_role_status"), gateway);
    // A confirm that is present but false passes the argument reading and is refused by the
    // command itself. Leaving the key out, as in the next call, fails earlier as an argument
    // error.
    EXPECT_EQ(bench.dispatch("flow-3100", url, "authority_role_set", R"({"role":"primary","tenantId":"ten_1","confirm":false})"),
              "error confirm=true required");
    EXPECT_EQ(bench.dispatch("flow-3100", url, "authority_role_set", R"({"role":"primary","tenantId":"ten_1"})"),
              "error invalid args `confirm` for command `authority_role_set`: command authority_role_set missing required key confirm");
}

// A work's value is written compactly in the order it built it; its failure reaches the page as it is;
// an exception is a "join error"; a stopping pool starts nothing, and each answer comes once.
TEST(Dispatcher, WorkOutcomesBecomeAnswers) {
    struct Row {
        const char* what;
        std::function<fdn::Result<json::Value>()> work;
        std::string expect;
    };
    // The keys z and a would change places if the writer sorted them. Of a failure only the text
    // reaches the answer, not its other two fields. The thrown 7 is no std::exception and has no
    // message, so its answer ends without a colon and a reason.
    const Row rows[] = {
        {"value", [] { return json::Value::ordered_object().set("z", 1).set("a", json::Value::array()); },
         R"(ok {"z":1,"a":[]})"},
        {"nothing", [] { return json::Value(); }, "ok null"},
        {"failure", [] { return fdn::Result<json::Value>(fdn::fail("gateway HTTP 502: bad gateway", 0, "X")); },
         "error gateway HTTP 502: bad gateway"},
        {"exception", []() -> fdn::Result<json::Value> { throw std::runtime_error("index out of range"); },
         "error join error: the work of demo ended with an exception: index out of range"},
        {"anything thrown", []() -> fdn::Result<json::Value> { throw 7; },
         "error join error: the work of demo ended with an exception"},
    };
    for (const auto& r : rows) {
        // Collecting answers in a vector lets the comparison catch a missing or a second answer as
        // well as a wrong one. It is read right after the call, so answer_from_work has to answer
        // before it returns.
        std::vector<std::string> answers;
        Work work = r.work;
        answer_from_work([&](fdn::Result<std::string> a) { answers.push_back(a ? "ok " + *a : "error " + a.error().text); },
                         "demo", work);
        EXPECT_EQ(answers, std::vector<std::string>{r.expect}) << r.what;
    }

    // This bench has no home folder in its environment. Here share_status succeeds with a document
    // that describes the problem, where other sharing commands answer with an error.
    test::CommandBench bench;
    bench.open_window("home", kHome);
    // Without a user home folder the sharing status is the worker-home document of an unusable receipt.
    EXPECT_TRUE(bench.call("home", "share_status")
                    .starts_with(R"(ok {"version":"lumenweaver.sharing-setup.v1","setupState":"worker_home_invalid",)"
                                 R"("setupReason":"cannot locate the user home directory")"));
    // From here on the pool refuses new work, so the share_status call that needs the pool has to
    // come before this line. The same call afterwards gets its refusal as an answer and does not
    // hang.
    bench.services().pool->begin_stop();
    EXPECT_EQ(bench.call("home", "share_status"), "error join error: the work of share_status was not started: the shell is stopping");
    // Commands answered on the loop thread still answer.
    EXPECT_TRUE(bench.call("home", "list_packs").starts_with(R"(ok {"core":{"version":"1.3.114")"));
}

}  // namespace
}  // namespace lwcore
