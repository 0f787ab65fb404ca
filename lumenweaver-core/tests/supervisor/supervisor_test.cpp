// The supervisor in the process that uses it: real services (the Node.js fake) started, probed,
// reported and stopped through the supervisor's own functions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "foundation/process.hpp"
#include "support/env_guard.hpp"
#include "support/fake_service.hpp"
#include "support/loopback.hpp"
#include "support/shell_sandbox.hpp"
#include "supervisor/service_environment.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/supervisor_fixture.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using test::read_file;
using test::write_file;

// A listener that accepts connections and never answers.
class SilentListener {
public:
    explicit SilentListener(unsigned short port) : fd_(fdn::test::listen_on_loopback(port, 16, true)) {}
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Puts the fake service's script under packs/svc and an empty folder under packs/plain, so that a
// test only adds specs to the manifest and launches them. The base fixture's TearDown stops
// whatever is still recorded, also after a failed assertion.
class Supervisor : public test::SupervisorFixture {
protected:
    Supervisor() : SupervisorFixture("lw-supervisor") {}
    void SetUp() override {
        test::write_fake_service(inst_.resource_dir / "packs" / "svc" / "server.js");
        fs::create_directories(inst_.resource_dir / "packs" / "plain");
        // service_pack hands out references into the list.
        inst_.manifest.packs.reserve(16);
    }
    // A pack "svc" (the fake service) on a port held for the test, with these further arguments.
    PackSpec& service_pack(std::string id, std::vector<std::string> args) {
        PackSpec p;
        p.id = std::move(id);
        p.name = "Svc " + p.id;
        // The reservation stays in the fixture's deque until the test ends, so two packs of one
        // test do not share a port.
        p.port = reserve_port();
        p.health = "/health";
        p.entry = "server.js";
        // The launcher fills in {port}. Being first, this argument comes directly after the script
        // path in the service's argv, which the argument test below relies on.
        args.insert(args.begin(), "--port={port}");
        p.args = std::move(args);
        // Any other id gets a link to the svc folder, so its own packs/<id>/server.js resolves to
        // the same script. The link must not exist yet: creating it twice throws, so only "svc"
        // can be added again within one test.
        if (p.id != "svc") fs::create_directory_symlink(inst_.resource_dir / "packs" / "svc", inst_.resource_dir / "packs" / p.id);
        inst_.manifest.packs.push_back(std::move(p));
        // The reference holds only while the list does not grow past its reserved room and is not
        // cleared.
        return inst_.manifest.packs.back();
    }

    fs::path file(const std::string& name) const { return root_ / name; }
};

TEST_F(Supervisor, ServiceGetsItsArgumentsFolderAndEnvironment) {
    // Placeholders are filled in inside a longer argument too, and two may stand side by side:
    // {packRoot}{port} becomes the folder path with the port number directly behind it.
    PackSpec& pack = service_pack("svc", {"--dump={userData}/dump.json", "--root={packRoot}{port}"});
    pack.env_prefix = "LW_SVC";
    pack.dir_arg = "--dir";
    pack.empty_arg = "--empty";
    const fs::path pack_dir = inst_.resource_dir / "packs" / "svc";
    const std::string port = std::to_string(pack.port);
    struct Case {
        std::optional<std::string> dir;
        std::vector<std::string> tail;
    };
    // A folder that is given is passed as the value after dir_arg. An empty string counts the same
    // as no folder at all: both end in empty_arg alone, with no value behind it.
    const Case cases[] = {{"/srv/space", {"--dir", "/srv/space"}}, {"", {"--empty"}}, {std::nullopt, {"--empty"}}};
    // The service starts with the shell's environment as handed down, not with what the process
    // around it holds.
    test::EnvGuard process_only;
    // Set in the test process only, not in the context's environment. It is looked for again among
    // the names that must be absent from the service.
    process_only.set("LW_PROCESS_ONLY_PROBE", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.value_or("(none)"));
        // Without this, the wait below would be satisfied by the dump of the case before, and its
        // arguments would be compared instead.
        fs::remove(inst_.data_dir / "dump.json");
        auto launched = launch_pack_service(context(), "svc", c.dir);
        ASSERT_TRUE(launched.has_value()) << launched.error().text;
        EXPECT_EQ(launched->outcome, LaunchOutcome::Spawned);
        auto dump = json::parse_value(*test::wait_for_file(inst_.data_dir / "dump.json"));
        ASSERT_TRUE(dump.has_value());
        std::vector<std::string> argv;
        for (const auto& a : dump->find("argv")->as_array()) argv.push_back(a.as_string());
        std::vector<std::string> expected = {"/usr/bin/node", (pack_dir / "server.js").string(), "--port=" + port,
                                             "--dump=" + inst_.data_dir.string() + "/dump.json",
                                             "--root=" + pack_dir.string() + port};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(argv, expected);
        EXPECT_EQ(dump->find("cwd")->as_string(), pack_dir.string());
        const json::Value& env = *dump->find("env");
        // The shell is not packaged here, which gives "development" and "0". PATH is the folder of
        // /usr/bin/node put before the shell's "/usr/bin:/bin", so /usr/bin stands there twice.
        // The browsers' folder is built from HOME although XDG_CACHE_HOME is set as well.
        const std::pair<const char*, std::string> rows[] = {
            {"NODE_ENV", "development"},
            {"LW_CORE_VERSION", "1.3.114"},
            {"LW_PACK_ID", "svc"},
            {"LW_PACK_ROOT", pack_dir.string()},
            {"LW_USER_DATA", inst_.data_dir.string()},
            {"LW_SESSION_BROKER_ORIGIN", "http://127.0.0.1:3512"},
            {"LW_INSTALL_PROFILE", "full"},
            {"PATH", "/usr/bin:/usr/bin:/bin"},
            {"LW_SVC_IS_PACKAGED", "0"},
            {"LW_SVC_APP_ROOT", pack_dir.string()},
            {"LW_SVC_LOG_DIR", (inst_.data_dir / "logs").string()},
            {"PLAYWRIGHT_BROWSERS_PATH", (root_ / "home" / "Library" / "Caches" / "ms-playwright").string()},
        };
        for (const auto& [name, value] : rows) {
            ASSERT_NE(env.find(name), nullptr) << name;
            EXPECT_EQ(env.find(name)->as_string(), value) << name;
        }
        // The LW_BASE names go to the pack with the id "base" only; having an env_prefix of its
        // own does not bring them to another pack.
        for (const char* absent : {"LW_BASE_PORT", "LW_BASE_ROOT", "LW_BASE_STATE_ROOT", "LW_BASE_ROVOZE_CAPABILITY_KEY_ID",
                                   "LW_PROCESS_ONLY_PROBE"})
            EXPECT_EQ(env.find(absent), nullptr) << absent;
        // A variable of the shell that the supervisor does not set itself still reaches the
        // service, with its value unchanged.
        ASSERT_NE(env.find("XDG_CACHE_HOME"), nullptr);
        EXPECT_EQ(env.find("XDG_CACHE_HOME")->as_string(), (root_ / "cache").string());
        // Takes the service off the table before the next case. Were it still recorded, the next
        // launch would answer AlreadyOurs and never pass the new folder argument.
        EXPECT_TRUE(take_supervised_process(context(), "svc") == false);
    }
}

TEST_F(Supervisor, EnvironmentRowsComeInTheirOrder) {
    PackSpec base;
    base.id = "base";
    base.env_prefix = "LW_BASE";
    const fs::path pack_dir = root_ / "base-pack";
    // The rows for the shared git and parser point into these two folders of the pack.
    fs::create_directories(pack_dir / "shared" / "git");
    fs::create_directories(pack_dir / "shared" / "parser");
    ServiceLaunchContext c;
    // The verified key is what brings the last two rows of the list, the public key's path and its
    // id.
    c.capability_key = CapabilityKey{"/k.pem", "k1"};
    c.node_runtime = "/opt/node/bin/node";
    c.pack_dir = pack_dir;
    c.data_dir = "/d";
    c.core_version = "1.3.114";
    c.broker_origin = "http://127.0.0.1:3512";
    c.install_profile = "compute";
    c.packaged = true;
    auto env = platform::Environment::of({{"PATH", "/usr/bin:/bin"}, {"HOME", "/h"}});
    auto rows = build_service_environment(base, c, "/d/logs", env);
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.first);
    // The order is the rows common to all packs, those named after the prefix, the base pack's own
    // two roots, the shared tools, the browsers' folder and last the capability key. The numeric
    // indexes below count into this list from zero, so a row added here shifts them.
    const std::vector<std::string> expected = {
        "NODE_ENV", "LW_CORE_VERSION", "LW_PACK_ID", "LW_PACK_ROOT", "LW_USER_DATA", "LW_SESSION_BROKER_ORIGIN",
        "LW_INSTALL_PROFILE", "PATH", "LW_BASE_IS_PACKAGED", "LW_BASE_APP_ROOT", "LW_BASE_APP_VERSION",
        "LW_BASE_RESOURCE_DIR", "LW_BASE_UNPACKED_DIR", "LW_BASE_LOG_DIR", "LW_BASE_ROOT", "LW_BASE_STATE_ROOT",
        "LWCODE_GIT_PATH", "LWPARSER_ROOT", "LWCODE_LWPARSER_ROOT", "PLAYWRIGHT_BROWSERS_PATH",
        "LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", "LW_BASE_ROVOZE_CAPABILITY_KEY_ID"};
    EXPECT_EQ(names, expected);
    // A packaged shell gives "production"; the launch test above covers "development" for a shell
    // that is not packaged.
    EXPECT_EQ(rows[0].second, "production");
    EXPECT_EQ(rows[7].second, "/opt/node/bin:/usr/bin:/bin");
    // The state root is a folder "base" inside the data folder: "/d" becomes "/d/base".
    EXPECT_EQ(rows[15].second, "/d/base");
    EXPECT_EQ(rows[16].second, (pack_dir / "shared" / "git" / "bin" / "git").string());
    EXPECT_EQ(rows[19].second, "/h/Library/Caches/ms-playwright");

    // PATH: the Node folder alone without a shell PATH; left out when the folder holds ":".
    PackSpec plain;
    plain.id = "svc";
    auto path_of = [&](const EnvironmentRows& r) -> std::optional<std::string> {
        for (const auto& [k, v] : r)
            if (k == "PATH") return v;
        return std::nullopt;
    };
    // With no shell PATH the row holds just the folder, without a trailing ":", which would stand
    // for the current folder in a search path.
    EXPECT_EQ(path_of(build_service_environment(plain, c, "/l", platform::Environment::of({}))), "/opt/node/bin");
    // PATH has no way to escape a ":", so this folder would be read as two entries, "/opt/no" and
    // "de".
    c.node_runtime = "/opt/no:de/node";
    EXPECT_EQ(path_of(build_service_environment(plain, c, "/l", env)), std::nullopt);
    // Rows 1 to 7, the shared git and parser rows and the browsers' folder: nothing of a prefix or of base.
    EXPECT_EQ(build_service_environment(plain, c, "/l", env).size(), 11u);
    // The browsers' folder hangs off an absolute HOME only, whatever the cache variables say.
    for (const auto& vars : {platform::Environment::Variables{{"XDG_CACHE_HOME", "/c"}},
                             platform::Environment::Variables{{"HOME", "h"}, {"XDG_CACHE_HOME", "/c"}}}) {
        const auto without = build_service_environment(plain, c, "/l", platform::Environment::of(vars));
        EXPECT_TRUE(std::ranges::none_of(without, [](const auto& row) { return row.first == "PLAYWRIGHT_BROWSERS_PATH"; }));
    }
}

TEST_F(Supervisor, CapabilityKeyIsTakenOnlyFromATrustedVerifiedHome) {
    auto keys = fdn::ed25519_generate();
    ASSERT_TRUE(keys.has_value());
    auto other = fdn::ed25519_generate();
    // Drops the "-----" lines of the PEM text, joins the rest and decodes it. The result is the
    // DER form of the public key, which is what publicKeySpkiSha256 is a digest of.
    const std::string der = *fdn::base64_decode([&] {
        std::string body;
        std::istringstream in(keys->public_pem);
        for (std::string line; std::getline(in, line);)
            if (!line.starts_with("-----")) body += line;
        return body;
    }());
    std::string digest = fdn::sha256_hex(der);
    // The digest is in upper case in every document below, so the accepted cases also show that
    // the comparison ignores letter case. The cast keeps toupper within the range it is defined
    // for.
    for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    const fs::path home = root_ / "worker";
    const fs::path folder = home / "re-diru";
    const fs::path pem = folder / "rovoze-capability-public.pem";
    const fs::path verification = folder / "rovoze-capability-verification.json";
    // Builds a verification document from its parts, so that a case can swap one member and leave
    // the others valid. The algorithm is the same in all of them.
    auto doc = [&](std::string schema, std::string audience, std::string key_id, std::string path, std::string sha) {
        return json::to_compact(json::Value::ordered_object()
                                    .set("schema", schema)
                                    .set("algorithm", "ed25519")
                                    .set("audience", audience)
                                    .set("keyId", key_id)
                                    .set("publicKeyPath", path)
                                    .set("publicKeySpkiSha256", sha));
    };
    const std::string schema = "rovoze.re-diru-capability-verification.v1";
    struct Case {
        const char* name;
        // Runs after a complete, valid worker home has been written, so a refusal comes from this
        // one change.
        std::function<void()> change;
        bool key;
    };
    const Case cases[] = {
        {"valid, key id trimmed, digest in upper case", [] {}, true},
        {"path with doubled separators", [&] { write_file(verification, doc(schema, "re-diru", " k1 ", home.string() + "//re-diru/rovoze-capability-public.pem", digest)); }, true},
        {"pem is a link", [&] {
             // The path, the content and the digest all still match when read through the link;
             // the key is refused because the file itself is a link.
             fs::rename(pem, folder / "real.pem");
             fs::create_symlink(folder / "real.pem", pem);
         }, false},
        {"wrong schema", [&] { write_file(verification, doc(schema + "x", "re-diru", "k1", pem.string(), digest)); }, false},
        {"wrong audience", [&] { write_file(verification, doc(schema, "re-dir", "k1", pem.string(), digest)); }, false},
        {"key id with a slash", [&] { write_file(verification, doc(schema, "re-diru", "k/1", pem.string(), digest)); }, false},
        {"key id of 201 bytes", [&] { write_file(verification, doc(schema, "re-diru", std::string(201, 'k'), pem.string(), digest)); }, false},
        {"digest of another key", [&] { write_file(pem, other->public_pem); }, false},
        {"raw 32-byte key", [&] { write_file(pem, "-----BEGIN PUBLIC KEY-----\n" + fdn::base64_encode(keys->public_raw) + "\n-----END PUBLIC KEY-----\n"); }, false},
        {"world-writable key file", [&] { ::chmod(pem.c_str(), 0666); }, false},
        {"world-writable worker home", [&] { ::chmod(home.c_str(), 0777); }, false},
        {"another folder's key path", [&] { write_file(verification, doc(schema, "re-diru", "k1", (root_ / "x.pem").string(), digest)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from nothing, since the cases before leave links, loosened modes and foreign keys
        // behind.
        fs::remove_all(home);
        write_file(home / "config.json", "{}");
        write_file(pem, keys->public_pem);
        write_file(verification, doc(schema, "re-diru", " k1 ", pem.string(), digest));
        // The modes are set outright because those of newly created files depend on the umask. The
        // cases for world-writable paths then loosen exactly one of them.
        for (const auto& p : {home, folder}) ::chmod(p.c_str(), 0755);
        for (const auto& p : {pem, verification}) ::chmod(p.c_str(), 0644);
        c.change();
        // The worker home is a sibling of HOME, not a folder in it, so it is found through
        // ROVOZE_WORKER_HOME.
        auto env = platform::Environment::of({{"HOME", (root_ / "home").string()}, {"ROVOZE_WORKER_HOME", home.string()}});
        auto key = verify_base_capability_key(env);
        EXPECT_EQ(key.has_value(), c.key);
        if (key && c.key) {
            // The document holds " k1 " with a space on either side, and the id comes back without
            // them.
            EXPECT_EQ(key->key_id, "k1");
            // The path comes back in its plain form, also in the case where the document spells it
            // with "//".
            EXPECT_EQ(key->key_path, pem.string());
        }
    }
}

TEST_F(Supervisor, StopAsksTheTreeToEndBeforeItKills) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string signals;
    };
    const Case cases[] = {
        {"ends on SIGTERM", {}, "SIGTERM\n"},
        {"ignores SIGTERM", {"--ignore-term=1"}, "SIGTERM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case adds "svc" anew with its own arguments and a fresh port; a leftover spec with
        // the same id would make it unclear which one is launched.
        inst_.manifest.packs.clear();
        std::vector<std::string> args = {"--dump=" + file("dump").string(), "--signals=" + file("signals").string(),
                                         "--grandchild=" + file("grandchild").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        service_pack("svc", args);
        // Files of the case before would yield an old grandchild pid and an extra line among the
        // signals.
        for (const char* f : {"dump", "signals", "grandchild"}) fs::remove(file(f));
        ASSERT_TRUE(launch_pack_service(context(), "svc").has_value());
        // A second launch while the first is recorded starts no second process and is reported as
        // a success, not as an error.
        auto again = launch_pack_service(context(), "svc");
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->outcome, LaunchOutcome::AlreadyOurs);
        const int grandchild = std::stoi(*test::wait_for_file(file("grandchild")));
        int pid = 0;
        {
            // The context hands this same mutex to the supervisor. The block ends the lock before
            // stop_pack is called, and the pid is copied out because the entry is gone afterwards.
            std::lock_guard lock(mutex_);
            pid = table_.services.at("svc").process.pid();
        }
        testing::internal::CaptureStderr();
        auto stopped = stop_pack(context(), "svc");
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(stopped.has_value()) << stopped.error().text;
        EXPECT_EQ(json::to_compact(*stopped), R"({"ok":true,"stopped":true})");
        EXPECT_NE(log.find("] pack svc stopped\n"), std::string::npos) << log;
        // Both services note exactly one SIGTERM. SIGKILL cannot be caught and so leaves no line;
        // that the second service was killed shows only in its process being gone.
        EXPECT_EQ(read_file(file("signals")), c.signals);
        EXPECT_TRUE(test::process_gone(pid));
        // The grandchild was started by the service and not by the supervisor, so its end shows
        // that the stop reaches the whole tree.
        EXPECT_TRUE(test::process_gone(grandchild));
        EXPECT_FALSE(is_supervised(context(), "svc"));
        // Stopping a pack that is not running is no error: the answer is still ok, with "stopped"
        // false.
        EXPECT_EQ(json::to_compact(*stop_pack(context(), "svc")), R"({"ok":true,"stopped":false})");
    }
}

TEST_F(Supervisor, StatusTellsEachPresence) {
    PackSpec& own = service_pack("own", {"--body={\"version\":\"3.1\"}"});
    // The single healthy reply is used up by the launch, so the status probe afterwards finds a
    // service that lives but is not healthy.
    PackSpec& sick = service_pack("sick", {"--healthy-replies=1"});
    PackSpec& idle = service_pack("idle", {});
    PackSpec& external = service_pack("external", {});
    PackSpec& typed = service_pack("typed", {});
    typed.health_expect = json::Value::object().set("n", 1);
    // This pack has no entry and therefore no service. It is in the manifest, yet the expected
    // list has no row for it.
    PackSpec plain;
    plain.id = "plain";
    plain.name = "Plain";
    plain.port = reserve_port();
    plain.health = "/health";
    inst_.manifest.packs.push_back(plain);
    ASSERT_TRUE(launch_pack_service(context(), "own").has_value());
    ASSERT_TRUE(launch_pack_service(context(), "sick").has_value());

    // Services of someone else: a healthy one, and one whose 1.0 is not the expected 1.
    const fs::path script = inst_.resource_dir / "packs" / "svc" / "server.js";
    // Starts the fake service directly and past the supervisor, so the table has no record of it
    // and its port counts as someone else's.
    auto foreign = [&](unsigned short port, std::string body) {
        fdn::ProcessSpec spec;
        spec.program = "/usr/bin/node";
        spec.args = {script.string(), "--port=" + std::to_string(port), "--body=" + body};
        // An assertion that fails before the kill_tree calls at the end would otherwise leave the
        // service running.
        spec.kill_with_parent = true;
        return fdn::start_process(spec);
    };
    auto ext = foreign(external.port, R"({"version":"9.9"})");
    auto typed_server = foreign(typed.port, R"({"n":1.0})");
    ASSERT_TRUE(ext && typed_server);
    // Probing before the port is open would find nobody there and report "idle" instead of the two
    // foreign presences.
    for (unsigned short port : {external.port, typed.port}) ASSERT_TRUE(test::wait_for_listener(port));
    auto status = collect_service_status(context());
    ASSERT_TRUE(status.has_value());
    // Spells a row out as text so that the order of its members is checked too. The version is
    // passed as JSON, either null or a string with its quotes.
    auto row = [](const PackSpec& s, bool running, bool healthy, bool other, bool ext_, bool stoppable,
                  std::string version, std::string presence) {
        return "{\"id\":\"" + s.id + "\",\"name\":\"" + s.name + "\",\"port\":" + std::to_string(s.port) +
               ",\"running\":" + (running ? "true" : "false") + ",\"healthy\":" + (healthy ? "true" : "false") +
               ",\"portHeldByOther\":" + (other ? "true" : "false") + ",\"external\":" + (ext_ ? "true" : "false") +
               ",\"stoppable\":" + (stoppable ? "true" : "false") + ",\"observedVersion\":" + version +
               ",\"presence\":\"" + presence + "\"}";
    };
    // Rows follow the manifest's order. "running" goes by the health reply and "stoppable" by
    // ownership: the sick service is not running but stoppable, the external one is running but
    // not stoppable. Only the service with the wrong reply sets portHeldByOther.
    const std::string expected = "[" + row(own, true, true, false, false, true, "\"3.1\"", "ours_healthy") + "," +
                                 row(sick, false, false, false, false, true, "null", "ours_unhealthy") + "," +
                                 row(idle, false, false, false, false, false, "null", "idle") + "," +
                                 row(external, true, true, false, true, false, "\"9.9\"", "external") + "," +
                                 row(typed, false, false, true, false, false, "null", "foreign_conflict") + "]";
    EXPECT_EQ(json::to_compact(*status), expected);
    (void)ext->kill_tree();
    (void)typed_server->kill_tree();
}

TEST_F(Supervisor, ShellExitStopsEveryRecordedTree) {
    service_pack("svc", {"--grandchild=" + file("g1").string()});
    // This one outlasts SIGTERM, so the exit has to go on to the kill for one tree while the other
    // ends by itself.
    service_pack("two", {"--grandchild=" + file("g2").string(), "--ignore-term=1"});
    std::vector<int> pids;
    for (const char* id : {"svc", "two"}) ASSERT_TRUE(launch_pack_service(context(), id).has_value());
    {
        std::lock_guard lock(mutex_);
        // The pids are gathered before the exit, which empties the table; the two grandchildren
        // are in no table and are read from their files.
        for (auto& [id, entry] : table_.services) pids.push_back(entry.process.pid());
    }
    pids.push_back(std::stoi(*test::wait_for_file(file("g1"))));
    pids.push_back(std::stoi(*test::wait_for_file(file("g2"))));
    stop_services_on_shell_exit(context());
    EXPECT_TRUE(table_.services.empty());
    for (int pid : pids) EXPECT_TRUE(test::process_gone(pid)) << pid;
}

// The shell's jobs are an object of its own, not the process's: what a program started in them left
// running (as the worker's `up` leaves its gateway) runs on while they are held and ends when they
// are dropped, in either form of job.
TEST_F(Supervisor, DroppedJobsEndWhatTheirProgramsLeftRunning) {
    for (const char* form : {"cgroup", "marks"}) {
        SCOPED_TRACE(form);
        const fs::path pid_file = file(std::string(form) + "-left");
        // Held by pointer so that the test can choose the moment at which the jobs are dropped.
        auto jobs = std::make_unique<ServiceJobs>();
        ASSERT_TRUE(open_service_jobs(*jobs, platform::Environment::of({{"LW_JOB_FORM", form}})));
        {
            fdn::ProcessSpec spec;
            spec.program = "/bin/sh";
            // setsid moves the sleep into a session of its own, out of reach of a signal to the
            // shell's process group. The redirections detach it from the shell's streams, and $!
            // is the pid noted in the file.
            spec.args = {"-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'"};
            // Without this the job would end together with the shell, and nothing would be left
            // running to check.
            spec.job_outlives_child = true;
            auto child = start_service_process(*jobs, std::move(spec));
            ASSERT_TRUE(child.has_value()) << child.error().text;
            auto code = child->wait_for(std::chrono::seconds(60));
            // The outer check is for a failed wait, the inner one for a wait that ran out before
            // the shell ended.
            ASSERT_TRUE(code && *code);
            EXPECT_EQ(**code, 0);
        }
        const int left = std::stoi(*test::wait_for_file(pid_file));
        // The shell has ended and its handle is gone with the block, so what keeps the sleep
        // running now is only that the jobs are still held.
        EXPECT_TRUE(fdn::process_alive(left));
        jobs.reset();
        EXPECT_TRUE(test::process_gone(left)) << left;
    }
}

}  // namespace
}  // namespace lwcore
