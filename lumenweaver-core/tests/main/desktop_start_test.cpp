// Starts that take the desktop path: those that end in the bootstrap with the fatal start error, and
// a whole start on a private X server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "foundation/process.hpp"
#include "support/eventually.hpp"
#include "support/fake_broker.hpp"
#include "support/shell_sandbox.hpp"
#include "support/xvfb.hpp"

namespace lwcore::test {
namespace {

// The desktop path first forwards to a running shell on port 3512: hold it with a broker that
// refuses, so that no other listener takes the forward. A start that gets as far as its own broker
// needs the port itself and lets it go first (the test program has a network of its own).
class DesktopStartError : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(broker->ok()); }
    void let_the_shell_take_the_port() { broker.reset(); }
    std::optional<FakeBroker> broker{std::in_place, 503, kBrokerPort};
    ShellSandbox box;
};

TEST_F(DesktopStartError, PayloadOfAnotherVersion) {
    const fs::path exe = install_copy(box, manifest_text({.version = "1.3.200"}));
    auto r = run_installed(box, exe, {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[lumenweaver-core] Lumenweaver failed to start: " + kVersionMismatch + "\n");
    EXPECT_FALSE(fs::exists(box.data_dir()));
}

TEST_F(DesktopStartError, MissingManifest) {
    const fs::path path = box.stage() / "runtime-manifest.json";
    fs::remove(path);
    auto r = box.run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[lumenweaver-core] Lumenweaver failed to start: runtime manifest not found at " + path.string() +
                         ". This build is incomplete \u2014 the stager did not run.\n");
}

TEST_F(DesktopStartError, WordsThatAreNoCommandWords) {
    // The value after --profile is taken even when it is a command word; "Install-Pack" is no command
    // word. Both reach the desktop path, whose bootstrap refuses the profile id.
    struct Case {
        std::vector<std::string> args;
        std::string id;
    };
    const Case cases[] = {
        {{"--profile", "install-pack", "base"}, "install-pack"},
        {{"--profile", "nosuch", "Install-Pack", "base"}, "nosuch"},
    };
    for (const auto& c : cases) {
        auto r = box.run(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "[lumenweaver-core] Lumenweaver failed to start: unknown install profile: " + c.id + "\n");
    }
}

// The built module with the digest of its interface changed, as a module of another build has it.
std::string module_of_another_build(const fs::path& module, const fs::path& digest_header) {
    const std::string header = read_file(digest_header);
    const auto open = header.find('"');
    const std::string digest = header.substr(open + 1, header.find('"', open + 1) - open - 1);
    std::string other = digest;
    for (char& c : other) c = c == '0' ? '1' : '0';
    std::string bytes = read_file(module);
    const auto at = bytes.find(digest);
    if (digest.size() != 64 || at == std::string::npos) return {};
    return bytes.replace(at, digest.size(), other);
}

TEST_F(DesktopStartError, TheBrokersPortTakenEndsTheStart) {
    // The forward to the refusing listener fails, so the start goes on and cannot bind the port.
    auto r = box.run({}, {{"LW_DESKTOP", "headless"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[lumenweaver-core] Lumenweaver failed to start: session broker cannot bind 127.0.0.1:3512: "
                     "Address already in use (os error 98)\n");
}

TEST_F(DesktopStartError, TheGtkDesktopComesFromTheModuleBesideTheProgram) {
    // A copy of the program in a folder of its own, without a module or with one of another build.
    // The headless desktop never needs the module; the GTK desktop cannot be built without it.
    let_the_shell_take_the_port();
    const fs::path exe = install_copy(box, manifest_text());
    const fs::path module = exe.parent_path() / "liblumenweaver-desktop.so";
    const fs::path built = shell_program().parent_path();
    const std::string foreign =
        module_of_another_build(built / "liblumenweaver-desktop.so", built / "generated" / "desktop_module_build.hpp");
    ASSERT_FALSE(foreign.empty());
    struct Case {
        std::string name;
        bool foreign_module;
        std::map<std::string, std::string> env;
        int exit_code;
        std::string out_holds;
        std::string err_last_line;
    };
    const Case cases[] = {
        // Runs until ended from outside: SIGTERM ends it with Ctrl-C's code.
        {"headless", false, {{"LW_DESKTOP", "headless"}}, 130, "ready\n", ""},
        {"gtk without module",
         false,
         {{"DISPLAY", ":77"}},
         101,
         "",
         "error building Lumenweaver Core: cannot load the desktop module: " + module.string() +
             ": cannot open shared object file: No such file or directory\n"},
        {"gtk with another build's module",
         true,
         {{"DISPLAY", ":77"}},
         101,
         "",
         "error building Lumenweaver Core: cannot load the desktop module: " + module.string() +
             " belongs to another build of the shell\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign_module) write_file(module, foreign);
        else fs::remove(module);
        RunOptions o;
        o.program = exe;
        o.env = box.env();
        o.env.erase("LW_CORE_STAGE");
        for (const auto& [k, v] : c.env) o.env[k] = v;
        o.cwd = box.root();
        if (!c.out_holds.empty()) o.stop_when_out_contains = c.out_holds;
        auto r = run_process(o);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.out.find(c.out_holds), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.ends_with(c.err_last_line)) << r.err;
    }
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

bool holds_file_named(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == name) return true;
    return false;
}

// A real desktop start on a private X server, with its own broker.
class DesktopStartOnADisplay : public DesktopStartError {
protected:
    void SetUp() override {
        DesktopStartError::SetUp();
        let_the_shell_take_the_port();
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    }
    Xvfb xvfb;
};

TEST_F(DesktopStartOnADisplay, TheWebViewKeepsItsDataInsideTheProductsFolders) {
    const fs::path runtime = box.root() / "xdg-runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    fdn::ProcessSpec spec;
    spec.program = shell_program().string();
    spec.working_dir = box.root().string();
    spec.inherit_environment = false;
    for (const auto& [k, v] : box.env()) spec.set_env.emplace_back(k, v);
    spec.set_env.emplace_back("DISPLAY", xvfb.display());
    spec.set_env.emplace_back("GDK_BACKEND", "x11");
    spec.stdout_to = fdn::Output::append_to((box.root() / "out.txt").string());
    spec.stderr_to = fdn::Output::append_to((box.root() / "err.txt").string());
    spec.kill_with_parent = true;
    auto shell = fdn::start_process(spec);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;

    // The web engine writes a salt into each storage and cache folder it opens; the home page opening
    // makes it open them. Bounded only against a hung start.
    const fs::path cache = box.root() / "xdg-cache";
    fdn::test::eventually([&] { return holds_file_named(box.xdg_data(), "salt") && holds_file_named(cache, "salt"); },
                          std::chrono::seconds(90));
    ASSERT_EQ(::kill(shell->pid(), SIGTERM), 0);
    auto code = shell->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value() && code->has_value());
    EXPECT_EQ(**code, 130) << read_file(box.root() / "err.txt");

    // Beside the product's folder, the link scheme's handler entry.
    EXPECT_EQ(entries(box.xdg_data()), (std::set<std::string>{"Lumenweaver", "applications"}));
    // The graphics driver (Mesa) keeps its shader cache there for every program of the user.
    auto cached = entries(cache);
    cached.erase("mesa_shader_cache");
    EXPECT_EQ(cached, std::set<std::string>{"Lumenweaver"});
    // Only the user's default handlers, where xdg-mime made that entry the scheme's, and the entry
    // that starts the shell at login.
    for (const auto& name : entries(box.root() / "xdg-config"))
        EXPECT_TRUE(name == "mimeapps.list" || name == "autostart") << name;
    EXPECT_TRUE(holds_file_named(box.data_dir() / "webview", "salt"));
    EXPECT_TRUE(holds_file_named(cache / "Lumenweaver" / "webview", "salt"));
    // The home folder holds only the Rovoze folder, and the session bus's own folder when the toolkit
    // had to start one for the display.
    for (const auto& name : entries(box.home())) EXPECT_TRUE(name == ".rovoze" || name == ".dbus") << name;
}

}  // namespace
}  // namespace lwcore::test
