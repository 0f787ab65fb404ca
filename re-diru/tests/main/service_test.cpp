// The running service, started as its users start it: banner, exit codes, health, web page, the
// plain error form, the loopback guard and Ctrl-C.
#include <gtest/gtest.h>
#include <openssl/opensslv.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "foundation/utf8.hpp"
#include "support/descriptor_squeeze.hpp"
#include "support/service_process.hpp"

using rediru::testing::EnvChanges;
using rediru::testing::HeaderList;
using rediru::testing::ServiceProcess;
using fdn::test::TempDir;

namespace {

// The position found is of no interest: both callers look for a piece of a text whose surroundings
// they leave open.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// With neither a profile file nor an environment change, the banner shows the defaults, so this
// test pins them. The port is not fixed: the expected first line is built from the port the
// started service reports.
TEST(Service, BannerHealthAndCtrlC) {
    TempDir tmp;
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    std::string home = tmp.path().string() + "/home";
    std::vector<std::string> banner = {
        "re-diru v0.8.28 control plane listening on http://127.0.0.1:" + std::to_string(svc.port()),
        "  tesseryRoot     = " + home + "/Documents/LWCode-Lite-tessery",
        "  lwAgentAppsRoot = " + home + "/Documents/LWAgentApps",
        "  runtimeManager  = http://127.0.0.1:3197",
        "  tesseryBase     = http://127.0.0.1:4310",
    };
    // Comparing the whole list checks the number and order of the lines as well as their text, so
    // one more line on standard output fails here.
    EXPECT_EQ(svc.stdout_lines(), banner);

    auto health = svc.get("/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("content-type"), "application/json");
    // The body is compared byte for byte, member order included. The version stands here and in
    // the banner's first line, so both texts change together.
    EXPECT_EQ(health.body, R"({"ok":true,"service":"re-diru","version":"0.8.28"})");

    // A path without a route answers 404, while a known path asked with another method answers
    // 405.
    EXPECT_EQ(svc.get("/nowhere").status, 404);
    EXPECT_EQ(rediru::testing::http_request(svc.port(), "PUT", "/api/health").status, 405);

    EXPECT_EQ(svc.stop(), 0);
    // Read after the stop, so that anything written while shutting down counts too: a normal run
    // leaves standard error empty.
    EXPECT_EQ(svc.stderr_text(), "");
}

TEST(Service, SigtermEndsItLikeCtrlC) {
    TempDir tmp;
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    // Sent only after the banner, so this covers a service that already listens. Exit code 0 shows
    // that the signal was handled: a process that SIGTERM kills by default has no exit code of its
    // own.
    svc.send_signal(SIGTERM);
    EXPECT_EQ(svc.wait_exit(), 0);
}

// Each setting comes from another place: the two roots and the runtime manager from the profile
// file, tesseryBase from LW_TESSERY_URL. The file leaves tesseryBase out, so the test does not say
// which of the two would win. The member `extra`, which is no setting, must not stop the start.
TEST(Service, ProfileFileAndEnvironmentOverrides) {
    TempDir tmp;
    tmp.write("base/config/host-profile.json",
              R"({"tesseryRoot":"/opt/tessery","lwAgentAppsRoot":"/srv/apps","runtimeManagerBase":"http://127.0.0.1:1",)"
              R"("extra":{"nested":[1,2]}})");
    auto svc = ServiceProcess::start(tmp, {{"LW_TESSERY_URL", "http://127.0.0.1:9999"}});
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    auto lines = svc.stdout_lines();
    // Fatal when it fails, because the lines below index up to 4.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "  tesseryRoot     = /opt/tessery");
    EXPECT_EQ(lines[2], "  lwAgentAppsRoot = /srv/apps");
    EXPECT_EQ(lines[3], "  runtimeManager  = http://127.0.0.1:1");
    EXPECT_EQ(lines[4], "  tesseryBase     = http://127.0.0.1:9999");
    EXPECT_EQ(svc.stop(), 0);
}

TEST(Service, StartUpRefusals) {
    // What a library folder searched first holds under libcrypto's name: not a shared object.
    TempDir planted;
    // The name has to be the one the service asks the loader for, so it follows the major version
    // of the OpenSSL headers: with OpenSSL 3 it is libcrypto.so.3.
    const std::string libcrypto = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
    // The last row puts this folder in LD_LIBRARY_PATH and expects the load to fail on this very
    // file, naming its path, and not to go on to a system copy. The folder is declared ahead of
    // the table because that row holds its path.
    planted.write(libcrypto, "not a shared object");
    struct Case {
        const char* name;
        std::string profile;  // written to tmp/profile.json and named by LW_BASE_HOST_PROFILE when not empty
        EnvChanges env;
        int code;
        std::string stderr_start;
    } cases[] = {
        {"relative state root", "", {{"LW_BASE_STATE_ROOT", "state"}}, 2,
         "FATAL: LW_BASE_STATE_ROOT must be an absolute directory\n"},
        {"dot-relative state root", "", {{"LW_BASE_STATE_ROOT", "./state"}}, 2,
         "FATAL: LW_BASE_STATE_ROOT must be an absolute directory\n"},
        {"null member", R"({"tesseryRoot":"a","lwAgentAppsRoot":"b","tesseryBase":null})", {}, 2,
         "FATAL: host profile {profile} is invalid JSON for HostProfile: invalid type: null, expected a string at line 1 column "},
        {"missing member", R"({"lwAgentAppsRoot":"b"})", {}, 2,
         "FATAL: host profile {profile} is invalid JSON for HostProfile: missing field `tesseryRoot` at line 1 column "},
        {"empty file", " ", {}, 2, "FATAL: host profile {profile} is invalid JSON for HostProfile: EOF while parsing a value"},
        {"text after the value", R"({"tesseryRoot":"a","lwAgentAppsRoot":"b"} x)", {}, 2,
         "FATAL: host profile {profile} is invalid JSON for HostProfile: trailing characters at line 1 column "},
        {"libcrypto that cannot be opened", "", {{"LD_LIBRARY_PATH", planted.path().string()}}, 101,
         "re-diru: fatal: start-up: cannot load OpenSSL's libcrypto: " + (planted.path() / libcrypto).string() + ": "},
    };
    // A row with an empty profile writes no file. That is why the \"empty file\" row holds one
    // space: the file is then written, and the parser still finds no value in it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        EnvChanges env = c.env;
        std::string expected = c.stderr_start;
        if (!c.profile.empty()) {
            auto path = tmp.write("profile.json", c.profile);
            env["LW_BASE_HOST_PROFILE"] = path;
            // 9 is the length of {profile}. Each row that has a profile must also have this
            // placeholder in its expected text, since replacing at npos throws std::out_of_range.
            expected.replace(expected.find("{profile}"), 9, path);
        }
        auto svc = ServiceProcess::start(tmp, env);
        EXPECT_EQ(svc.wait_exit(), c.code);
        // Only the start is compared: the rows leave off before a column number or the cause of a
        // failure. On a mismatch the whole text is printed.
        EXPECT_EQ(svc.stderr_text().substr(0, expected.size()), expected) << svc.stderr_text();
        EXPECT_EQ(svc.stdout_text(), "");  // no banner, nothing bound
    }
}

// Under an open-file limit too small for it, a start stops with exit code 101 and a text that names the
// limit, never with a signal, nor serving nobody: each start under every limit of the table either
// answers a health request and a mount with a spooled body, or stops so. Which limits are enough
// depends on the machine's processors (each event loop holds descriptors of its own); the largest
// ones always are. The limit a refusal says is needed is the smallest that serves, however small the
// limit it was refused under (where an event loop did without one of its descriptors).
TEST(Service, OpenFileLimitTooSmallStopsTheStartWithItsCause) {
    // The same as a squeeze: under the smallest limits the sanitizers find no descriptor of their own.
    if (auto why = rediru::testing::DescriptorSqueeze::unavailable()) GTEST_SKIP() << *why;
    // The limits must rise: first_served is the smallest that serves only because the loop meets
    // them in order. The run from 6 to 40 has no gaps so that it can hold the exact turning point;
    // with a gap just below that point, first_served would be larger than the figure the refusals
    // name.
    std::vector<int> limits;
    for (int limit = 6; limit <= 40; ++limit) limits.push_back(limit);
    limits.insert(limits.end(), {64, 256});
    int served = 0, refused = 0;
    std::optional<int> first_served;
    // Every figure named by a refusal goes into a set, so refusals that agree leave one element.
    // If 22 were refused and 23 served, each figure given, even the one under limit 6, would have
    // to be 23.
    std::set<int> figures;
    for (int limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        TempDir tmp;
        std::filesystem::create_directories(tmp / "mount");
        const std::string n = std::to_string(limit);
        // prlimit sets the soft and the hard limit to the same number, so there is no room between
        // them for the service to raise its own soft limit into.
        auto svc = ServiceProcess::start(tmp, {}, {"prlimit", "--nofile=" + n + ":" + n});
        if (svc.wait_for_banner()) {
            ++served;
            if (!first_served) first_served = limit;
            std::string body = R"({"path":")" + (tmp / "mount").string() + R"("})";
            // Spaces after a JSON value are allowed, so the 300 KiB of padding leave the request's
            // meaning alone and only make the body large enough to need a spool file. A limit that
            // lets the service start must leave a descriptor for that file as well.
            body.append(300 * 1024, ' ');
            EXPECT_EQ(svc.post("/api/workspace/mounts", body, rediru::testing::kJsonContent).status, 200);
            EXPECT_EQ(svc.get("/api/health").status, 200);
            EXPECT_EQ(svc.stop(), 0) << svc.stderr_text();
            continue;
        }
        ++refused;
        EXPECT_EQ(svc.wait_exit(), 101) << svc.stderr_text();
        const std::string said = "re-diru: fatal: open-file limit: a limit of " + n + " open files is too small: ";
        EXPECT_TRUE(svc.stderr_text().starts_with(said)) << svc.stderr_text();
        const std::string needs = said + "re-diru needs at least ";
        // A refusal may give another cause after the common start; only those that name a figure
        // are collected. std::stoi stops at the first character that is not a digit, so the text
        // behind the number does no harm.
        if (svc.stderr_text().starts_with(needs)) figures.insert(std::stoi(svc.stderr_text().substr(needs.size())));
    }
    EXPECT_GT(refused, 0);
    // The limits 64 and 256 alone are enough for this.
    EXPECT_GT(served, 1);
    // Fatal when it fails, since the next line reads the value.
    ASSERT_TRUE(first_served);
    // This also fails when no refusal named a figure, as the set would then be empty.
    EXPECT_EQ(figures, std::set<int>{*first_served});
}

// The banner says the service listens, so a start that cannot bind its port writes none.
TEST(Service, PortInUseStopsWithoutTheBanner) {
    // A folder for each service, so that the port is the only thing they contend for.
    TempDir tmp1, tmp2;
    auto first = ServiceProcess::start(tmp1);
    // The banner has to come first: it shows that the first service holds the port which the
    // second is then given.
    ASSERT_TRUE(first.wait_for_banner()) << first.stderr_text();
    auto second = ServiceProcess::start(tmp2, {{"LW_BASE_PORT", std::to_string(first.port())}});
    EXPECT_EQ(second.wait_exit(), 101);
    EXPECT_EQ(second.stdout_text(), "");
    EXPECT_TRUE(contains(second.stderr_text(), "bind: Address already in use")) << second.stderr_text();
    // The failed start must leave the first service running and able to end normally.
    EXPECT_EQ(first.stop(), 0);
}

// The table pins an exact match of the locale: `en-GB` gets the English page, but `en-gb` and `
// en` get the default one, so neither case nor spaces are evened out. A missing English page does
// not stop the start and does not fall back to the default page; it answers 500 when the page is
// asked for.
TEST(Service, WebPageInBothLocales) {
    struct Case {
        std::optional<std::string> locale;
        bool english_page_exists;
        int status;
        std::string body_start;
    } cases[] = {
        {std::nullopt, true, 200, "<p>默认</p>"},
        {"zh-CN", true, 200, "<p>默认</p>"},
        {"en", true, 200, "<p>English</p>"},
        {"en-US", true, 200, "<p>English</p>"},
        {"en-GB", true, 200, "<p>English</p>"},
        {"en-gb", true, 200, "<p>默认</p>"},
        {" en", true, 200, "<p>默认</p>"},
        {"fr-FR", true, 200, "<p>默认</p>"},
        {"en", false, 500, "ui/index.en.html not readable at {base}/ui/index.en.html: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.locale.value_or("<unset>"));
        TempDir tmp;
        tmp.write("base/ui/index.html", "<p>默认</p>");
        if (c.english_page_exists) tmp.write("base/ui/index.en.html", "<p>English</p>");
        auto svc = ServiceProcess::start(tmp, {{"LW_BASE_UI_LOCALE", c.locale}});
        ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
        auto page = svc.get("/");
        std::string expected = c.body_start;
        // Only the 500 row holds {base}. It is filled in here because the base root is asked of
        // the started service.
        if (auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, svc.base_root());
        EXPECT_EQ(page.status, c.status);
        EXPECT_EQ(page.body.substr(0, expected.size()), expected);
        EXPECT_EQ(page.header("content-type"),
                  c.status == 200 ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
    }
}

// Both texts are three bytes long and are written shortly after each other, so a cache that
// compared sizes, or coarse modification times, would still answer the old page.
TEST(Service, PageChangesTakeEffectAtTheNextRequest) {
    TempDir tmp;
    tmp.write("base/ui/index.html", "one");
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    EXPECT_EQ(svc.get("/").body, "one");
    tmp.write("base/ui/index.html", "two");
    EXPECT_EQ(svc.get("/").body, "two");
}

TEST(Service, LogSourcesWithNoFoldersAndTheCapabilityApiWithoutAKey) {
    TempDir tmp;
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    auto logs = svc.get("/api/logs/sources");
    EXPECT_EQ(logs.status, 200);
    EXPECT_EQ(logs.header("content-type"), "application/json");
    // With no log folders all three groups are still listed, each with no sources and a total of
    // 0. The comparison is exact, so the order of groups and members counts.
    EXPECT_EQ(logs.body,
              R"({"groups":[{"id":"runs","sources":[],"title":"运行日志（.zuzod Runs）","total":0},)"
              R"({"id":"dev","sources":[],"title":"开发日志（workspace .run/logs）","total":0},)"
              R"({"id":"tessery","sources":[],"title":"Tessery / 审计","total":0}],"ok":true})");
    // Without a trusted key the capability API answers the load's fault in its own error form.
    auto cap = svc.get("/api/rovoze/health");
    EXPECT_EQ(cap.status, 503);
    EXPECT_TRUE(contains(cap.body, R"({"error":{"code":"CAPABILITY_AUTHORITY_UNCONFIGURED","message":")")) << cap.body;
    EXPECT_EQ(svc.get("/api/rovoze/zuzod/a1/runs").status, 404);  // not part of the capability API
}

// Libraries that only some requests need are opened by the first of them: a service that sits idle
// does not hold them. libcrypto, which digests and random identifiers cannot do without, is opened at
// start, so that no request is the first to need it while the service is short of descriptors.
TEST(Service, IdleServiceHoldsNoLibraryItOpensOnFirstUse) {
    TempDir tmp;
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    // The replies are dropped: what matters is that answering these targets opens none of the
    // libraries below.
    for (const char* target : {"/api/health", "/", "/api/logs/sources", "/api/rovoze/health"}) svc.get(target);
    for (const char* library : {"libcurl", "libarchive.so", "libzstd.so", "libicuuc.so"}) {
        EXPECT_FALSE(svc.maps_library(library)) << library;
    }
    // This also shows that maps_library can find a library that is loaded, without which the
    // checks above would prove little.
    EXPECT_TRUE(svc.maps_library("libcrypto.so"));
}

// Host, Origin and Sec-Fetch-Site are each tried alone with a value that must be refused. The port
// of an origin does not matter: a page on localhost:5173 is let through, and so is `same-site`,
// while `cross-site` is not.
TEST(Service, RefusesRequestsFromOutsideTheMachine) {
    TempDir tmp;
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    std::string port = std::to_string(svc.port());
    struct Case {
        HeaderList headers;
        int status;
        std::string body;
    } cases[] = {
        {{}, 200, ""},
        {{{"Host", "localhost:" + port}}, 200, ""},
        {{{"Host", "[::1]:" + port}}, 200, ""},
        {{{"Origin", "http://localhost:5173"}, {"Sec-Fetch-Site", "same-site"}}, 200, ""},
        {{{"Host", "evil.example:" + port}}, 403,
         R"({"error":"request refused: Host `evil.example:)" + port + R"(` is not a loopback name","ok":false})"},
        {{{"Origin", "https://evil.example"}}, 403,
         R"({"error":"request refused: Origin `https://evil.example` is not a loopback origin","ok":false})"},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403,
         R"({"error":"request refused: cross-site requests are not served","ok":false})"},
    };
    for (auto& c : cases) {
        // The guard comes before routing: /nowhere, which otherwise answers 404, must answer the
        // same 403 as a real route.
        for (const char* target : {"/api/health", "/api/apps", "/nowhere"}) {
            auto r = svc.get(target, c.headers);
            if (c.status == 403) {
                EXPECT_EQ(r.status, 403) << target;
                EXPECT_EQ(r.body, c.body);
                EXPECT_EQ(r.header("content-type"), "application/json");
            } else {
                // Only a refusal is ruled out here, not a 200 demanded, because /nowhere passes
                // the guard and then has no route.
                EXPECT_NE(r.status, 403) << target;
            }
        }
    }
}

// Header values and request paths may hold bytes that are not UTF-8; replies that quote them repair
// those bytes (U+FFFD), and valid UTF-8 passes through unchanged.
TEST(Service, RepliesQuotingRequestBytesAreUtf8) {
    TempDir tmp;
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    // These three bytes are U+FFFD in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // A lone E9 opens a three-byte sequence that never comes, so each one becomes a U+FFFD of its
    // own: two in the path give two in the reply. C3 A9 is a complete character and stays. In a
    // new row no hex digit may follow \xE9 directly, as the compiler would read it as part of the
    // escape.
    struct Case {
        std::string name;
        std::string request_line;
        std::string headers;
        int status;
        std::string body;
    } cases[] = {
        {"host", "GET /api/health", "Host: h\xE9st\r\n", 403,
         R"({"error":"request refused: Host `h)" + fffd + R"(st` is not a loopback name","ok":false})"},
        {"origin", "GET /api/health", "Host: 127.0.0.1\r\nOrigin: http://\xE9.example\r\n", 403,
         R"({"error":"request refused: Origin `http://)" + fffd + R"(.example` is not a loopback origin","ok":false})"},
        {"unknown path", "GET /nowhere\xE9\xE9", "Host: 127.0.0.1\r\n", 404, "no route for /nowhere" + fffd + fffd},
        {"method on a path parameter", "DELETE /api/zuzod/\xE9/runs", "Host: 127.0.0.1\r\n", 405,
         "method DELETE is not allowed on /api/zuzod/" + fffd + "/runs"},
        {"valid UTF-8 unchanged", "GET /nowhere\xC3\xA9", "Host: 127.0.0.1\r\n", 404, "no route for /nowhere\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is written out by hand so that the odd bytes reach the service as they
        // stand.
        auto r = rediru::testing::raw_http_request(
            svc.port(), c.request_line + " HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << r.error;
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(fdn::is_valid_utf8(r.body));
    }
}

// A named file that is missing gives way to the base file, but one that is there and invalid stops
// the start. A file that is not UTF-8 is passed over for the defaults, whereas a byte-order mark,
// which is valid UTF-8, reaches the parser and is fatal. The array form fills members by position:
// two elements are enough, none or thirteen are refused.
TEST(Service, HostProfileSources) {
    struct Case {
        const char* name;
        std::string named_file;  // LW_BASE_HOST_PROFILE's file ("" none; "-" names a missing file)
        std::string base_file;   // base/config/host-profile.json ("" none)
        int exit_code;           // 0: serves
        std::string tessery_root_line_or_stderr;
    } cases[] = {
        {"array form", "", R"(["/a","/b"])", 0, "  tesseryRoot     = /a"},
        {"missing named file falls to the base file", "-", R"({"tesseryRoot":"/base-t","lwAgentAppsRoot":"/b"})", 0,
         "  tesseryRoot     = /base-t"},
        {"invalid named file is fatal even with a valid base file", "{", R"({"tesseryRoot":"/t","lwAgentAppsRoot":"/b"})",
         2, "FATAL: host profile {named} is invalid JSON for HostProfile: "},
        {"not UTF-8 counts as unreadable", "", "{\"tesseryRoot\":\"\xff\",\"lwAgentAppsRoot\":\"/b\"}", 0,
         "  tesseryRoot     = {home}/Documents/LWCode-Lite-tessery"},
        {"byte-order mark", "", "\xEF\xBB\xBF{\"tesseryRoot\":\"/t\",\"lwAgentAppsRoot\":\"/b\"}", 2,
         "FATAL: host profile {base}/config/host-profile.json is invalid JSON for HostProfile: "},
        {"array of thirteen", "", R"(["1","2","3","4","5","6","7","8","9","10","11","12","13"])", 2,
         "FATAL: host profile {base}/config/host-profile.json is invalid JSON for HostProfile: "},
        {"empty array", "", "[]", 2,
         "FATAL: host profile {base}/config/host-profile.json is invalid JSON for HostProfile: invalid length 0, "
         "expected struct HostProfile with 12 elements at line 1 column "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        EnvChanges env;
        std::string named;
        if (c.named_file == "-") {
            // Nothing is ever written at this path.
            env["LW_BASE_HOST_PROFILE"] = tmp.path().string() + "/missing.json";
        } else if (!c.named_file.empty()) {
            named = tmp.write("named.json", c.named_file);
            env["LW_BASE_HOST_PROFILE"] = named;
        }
        if (!c.base_file.empty()) tmp.write("base/config/host-profile.json", c.base_file);
        auto svc = ServiceProcess::start(tmp, env);
        std::string expected = c.tessery_root_line_or_stderr;
        // Each placeholder is replaced once, where it first stands. `named` is empty unless the
        // row wrote a named file, so {named} belongs only in such rows.
        for (auto [key, value] : {std::pair<std::string, std::string>{"{named}", named},
                                  {"{home}", tmp.path().string() + "/home"},
                                  {"{base}", svc.base_root()}})
            if (auto at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
        if (c.exit_code == 0) {
            ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
            EXPECT_EQ(svc.stdout_lines().at(1), expected);
        } else {
            EXPECT_EQ(svc.wait_exit(), c.exit_code);
            EXPECT_EQ(svc.stderr_text().substr(0, expected.size()), expected) << svc.stderr_text();
        }
    }
}
