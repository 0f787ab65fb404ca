/*
 * Pins down the table-like rules of starting beside a running shell: which command-line word
 * becomes the activation request, what JSON body carries that request, and which lock-file texts
 * yield a process id. The first three tests are pure text in and value out. The last one works on
 * real files in a temporary folder, where the order of writing, locking and removing matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "launch/activation.hpp"
#include "launch/instance_lock.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

TEST(Activation, FindActivationUrl) {
    using K = ActivationRequest::Kind;
    struct Row { std::vector<std::string> args; bool tray_only; K kind; const char* value; };
    // The rows fix the precedence. A link wins over a path that stands before it, an auth callback
    // link is passed over for the next link, and the first of two paths is taken. The scheme must
    // be lower case while the file ending may be in either case, and a word starting with '-' is
    // no path. An explicit --open-home wins even with the tray-only flag set.
    const Row rows[] = {
        {{}, false, K::OpenHome, ""},
        {{}, true, K::OpenSharing, ""},
        {{"--profile", "compute"}, false, K::OpenHome, ""},
        {{"--tray-only"}, false, K::OpenHome, ""},
        {{"--open-sharing", "--open-home"}, true, K::OpenHome, ""},
        {{"--open-sharing"}, false, K::OpenSharing, ""},
        {{"a.zuzod", "b.zuzod"}, false, K::OpenZuzod, "a.zuzod"},
        {{"x.zuzod", "lumenweaver://open/home"}, false, K::DeepLink, "lumenweaver://open/home"},
        {{"lumenweaver://auth/cb?code=1", "lumenweaver://sharing"}, false, K::DeepLink, "lumenweaver://sharing"},
        {{"lumenweaver:"}, false, K::DeepLink, "lumenweaver:"},
        {{"Lumenweaver://open/x"}, false, K::OpenHome, ""},
        {{"Report.ZUZOD"}, false, K::OpenZuzod, "Report.ZUZOD"},
        {{"-x.zuzod", ".zuzo"}, false, K::OpenHome, ""},
        {{".zuzod"}, false, K::OpenZuzod, ".zuzod"},
    };
    for (const auto& r : rows) {
        auto got = find_activation_url(r.args, r.tray_only);
        // front() on an empty vector is undefined, so the rows without words need their own label.
        EXPECT_EQ(got.kind, r.kind) << (r.args.empty() ? "(none)" : r.args.front());
        EXPECT_EQ(got.value, r.value);
    }
}

TEST(Activation, AuthCallbackAndBodies) {
    struct Row { const char* text; bool callback; };
    // Port and user name do not change the answer, but the host must be exactly "auth" in lower
    // case, although the scheme may be upper case.
    const Row rows[] = {
        {"lumenweaver://auth/callback?code=1", true}, {"LUMENWEAVER://auth", true},
        {"lumenweaver://auth:99/x", true},           {"lumenweaver://user@auth/x", true},
        {"lumenweaver://AUTH/x", false},             {"lumenweaver://authx/", false},
        {"lumenweaver:auth", false},                 {"https://auth/", false},
        {"not a url", false},                        {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(is_auth_callback_url(r.text), r.callback) << r.text;
    using K = ActivationRequest::Kind;
    EXPECT_EQ(activation_body({K::OpenHome, ""}), R"({"action":"open-home"})");
    EXPECT_EQ(activation_body({K::OpenSharing, ""}), R"({"action":"open-sharing"})");
    EXPECT_EQ(activation_body({K::DeepLink, "lumenweaver://x?a=\"b\""}), R"({"action":"deep-link","url":"lumenweaver://x?a=\"b\""})");
    EXPECT_EQ(activation_body({K::OpenZuzod, "/home/u/a b.zuzod"}), R"({"action":"open-zuzod","path":"/home/u/a b.zuzod"})");
}

TEST(InstanceLock, ParsesTheProcessId) {
    struct Row { const char* text; std::optional<std::uint32_t> pid; };
    // 4294967295 is the largest 32-bit value; one more must give no id instead of wrapping to 0.
    const Row rows[] = {
        {"4711\n", 4711u}, {"  4711\r\n", 4711u}, {"+4711", 4711u}, {"4294967295", 4294967295u},
        {"-1", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"-", std::nullopt}, {"4294967296", std::nullopt}, {"47 11", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_lock_pid(r.text), r.pid) << r.text;
}

TEST(InstanceLock, TrayAgentFiles) {
    const fdn::test::TempDir tmp("lw-lock");
    const std::filesystem::path dir = tmp.path();
    struct Row { const char* json; bool tray_only; };
    const Row rows[] = {{R"({"trayOnly":true})", true}, {R"({"trayOnly":false})", false}, {R"({"trayOnly":"yes"})", false},
                        {"not json", false}, {"{}", false}};
    for (const auto& r : rows) {
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the read below, and each row replaces the previous one.
        std::ofstream(dir / "tray-agent.json") << r.json;
        EXPECT_EQ(read_tray_only(dir), r.tray_only) << r.json;
    }
    auto decision = take_instance_lock(dir, 4711);
    EXPECT_EQ(decision.kind, LockDecision::Kind::Taken);
    std::ifstream in(dir / "tray-agent.lock");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "4711\n");
    remove_tray_agent_record(dir);
    decision.lock.remove_if_ours();
    EXPECT_FALSE(std::filesystem::exists(dir / "tray-agent.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tray-agent.lock"));
    // With the record gone, a missing file reads as false, like malformed text.
    EXPECT_FALSE(read_tray_only(dir));
}

}  // namespace
}  // namespace lwcore
