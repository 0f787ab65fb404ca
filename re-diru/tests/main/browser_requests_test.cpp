// What a web page in the user's browser may do with the running service: open its page from
// anywhere, change state only from the service's own origin; and the headers that keep its replies
// from being sniffed, framed or made to run anything but the page's own script.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "support/bundles.hpp"
#include "support/service_process.hpp"
#include "build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rediru::testing;

// Every file under `root` with its size and change time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files_under(const fs::path& root) {
    // Keyed by path in a sorted map, so two snapshots compare equal whatever order the directory
    // walk gives.
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        // Left out at any depth, so that output written to them between two snapshots does not
        // count as a change.
        if (name == "stdout.txt" || name == "stderr.txt") continue;
        // Directories are entered too, with size 0. Their change time moves when an entry is added
        // or removed, so even a file that was created and deleted again can show up as a
        // difference.
        files[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
    }
    return files;
}

// A bundle with a title-only manifest and an empty workflow. The tests below need the install
// route to answer 200 for it.
std::string installable() {
    return zip_bundle({{"bundle.manifest.json", R"({"title":"x"})"}, {"workflow/main.json", "{}"}});
}

}  // namespace

// A page on another loopback port sends simple POSTs (text/plain, forms, beacons) with no preflight.
// None of them is served, whatever it asks for, and nothing on disk changes; the service's own page
// and callers without a browser's marks are served.
TEST(BrowserRequests, OnlyTheOwnOriginChangesState) {
    fdn::test::TempDir tmp;
    // Holds the category `3-general` that the install target below names.
    tmp.write("home/Documents/LWAgentApps/catalog-by-category.json",
              R"({"categories":[{"id":"3-general","title":"General","apps":[]}],"count":0})");
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    const std::string own = std::to_string(svc.port());
    // A port that is surely not the service's own: 40000 gives 40001, while 65535 falls back to 1
    // because 65536 is no port. It only goes into Origin headers, so nothing has to listen there.
    const std::string other = std::to_string(svc.port() == 65535 ? 1 : svc.port() + 1);
    const std::string zip = installable();
    // `overwrite=true` lets the same app be installed again: the served cases at the end repeat
    // this request.
    const std::string install = "/api/zuzod/install?appId=x&category=3-general&overwrite=true";
    // Shows that target and bundle are good, so the 403 answers below can only come from the added
    // headers.
    ASSERT_EQ(svc.post(install, zip).status, 200);  // a script's install: no browser marks

    // The service, run and lease named here are not set up by this test. The refusal is expected
    // for them all the same, so it must not depend on whether the target exists.
    struct Action {
        const char* name;
        std::string target;
        std::string body;
    } actions[] = {
        {"install", install, zip},
        {"run", "/api/zuzod/x/run", "{}"},
        {"service start", "/api/services/svc/start", ""},
        {"cancel", "/api/zuzod/x/runs/run-1/cancel", ""},
        {"lease release", "/api/workspace/leases/lease-1/release", ""},
        {"archive", "/api/curation/zuzod/archive", R"({"appIds":["x"]})"},
    };
    const std::string not_own = "` is not re-diru's own origin, and only its own page may change state";
    // Headers of one kind of sender and the exact text it is refused with. Several senders carry
    // the service's own port, so that only the scheme or the Sec-Fetch-Site value is at fault.
    struct Sender {
        const char* name;
        HeaderList headers;
        std::string error;
    } senders[] = {
        {"page on another port, same-site",
         {{"Origin", "http://127.0.0.1:" + other}, {"Sec-Fetch-Site", "same-site"}, {"Content-Type", "text/plain"}},
         "request refused: Origin `http://127.0.0.1:" + other + not_own},
        {"form on another port without Sec-Fetch",
         {{"Origin", "http://localhost:" + other}, {"Content-Type", "application/x-www-form-urlencoded"}},
         "request refused: Origin `http://localhost:" + other + not_own},
        {"multipart form from [::1] on another port",
         {{"Origin", "http://[::1]:" + other}, {"Sec-Fetch-Site", "same-site"},
          {"Content-Type", "multipart/form-data; boundary=b"}},
         "request refused: Origin `http://[::1]:" + other + not_own},
        {"beacon without a content type",
         {{"Origin", "http://127.0.0.1:" + other}, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"},
          {"Content-Type", ""}},
         "request refused: Origin `http://127.0.0.1:" + other + not_own},
        {"own origin by another scheme", {{"Origin", "https://127.0.0.1:" + own}, {"Content-Type", "text/plain"}},
         "request refused: Origin `https://127.0.0.1:" + own + not_own},
        {"own origin but same-site",
         {{"Origin", "http://127.0.0.1:" + own}, {"Sec-Fetch-Site", "same-site"}, {"Content-Type", "text/plain"}},
         "request refused: Sec-Fetch-Site `same-site` is not served for a request that changes state"},
        {"browser marks without an Origin", {{"Sec-Fetch-Mode", "no-cors"}, {"Content-Type", "text/plain"}},
         "request refused: a browser request that changes state must come from re-diru's own page"},
        {"opaque origin", {{"Origin", "null"}, {"Content-Type", "text/plain"}},
         "request refused: Origin `null` is not a loopback origin"},
        {"cross-site", {{"Origin", "http://127.0.0.1:" + own}, {"Sec-Fetch-Site", "cross-site"}},
         "request refused: cross-site requests are not served"},
    };
    // Taken after the first install, so only the refused requests lie between the two snapshots.
    const auto before = files_under(tmp.path());
    for (const auto& sender : senders) {
        for (const auto& action : actions) {
            SCOPED_TRACE(std::string(sender.name) + " / " + action.name);
            auto r = svc.post(action.target, action.body, sender.headers);
            EXPECT_EQ(r.status, 403);
            // The text is put into the JSON unescaped, which holds as long as no expected error
            // contains a double quote or a backslash.
            EXPECT_EQ(r.body, R"({"error":")" + sender.error + R"(","ok":false})");
        }
    }
    EXPECT_EQ(files_under(tmp.path()), before);

    // Senders that must get through. Both loopback names count as the own origin, and a missing
    // Sec-Fetch-Site does no harm when the Origin is right.
    struct Served {
        const char* name;
        HeaderList headers;
    } served[] = {
        {"own page", {{"Origin", "http://127.0.0.1:" + own}, {"Sec-Fetch-Site", "same-origin"}}},
        {"own page by name", {{"Origin", "http://localhost:" + own}, {"Sec-Fetch-Site", "same-origin"}}},
        {"own origin, user's own action", {{"Origin", "http://127.0.0.1:" + own}, {"Sec-Fetch-Site", "none"}}},
        {"own origin, no Sec-Fetch", {{"Origin", "http://127.0.0.1:" + own}}},
        {"no browser marks", {}},
    };
    for (const auto& s : served) {
        SCOPED_TRACE(s.name);
        HeaderList headers = s.headers;
        // None of the served cases brings a content type, so this adds the only one.
        headers.emplace_back("Content-Type", "application/octet-stream");
        auto r = svc.post(install, zip, headers);
        EXPECT_EQ(r.status, 200) << r.body;
    }
}

// The page opens from a link on any site; everything else keeps the loopback rules.
TEST(BrowserRequests, ThePageOpensFromALinkElsewhere) {
    fdn::test::TempDir tmp;
    tmp.write("base/ui/index.html", "<p>page</p>");
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    // What a browser sends when a link on another site is followed in the top window.
    const HeaderList navigation = {
        {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
    // The same navigation headers get 200 on `/` and 403 on `/api/apps`, so the exception belongs
    // to the page and not to the headers. A foreign Host is refused even on `/`.
    struct Case {
        std::string target;
        HeaderList headers;
        int status;
    } cases[] = {
        {"/", navigation, 200},
        {"/", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}}, 200},
        {"/", {{"Host", "evil.example:" + std::to_string(svc.port())}}, 403},
        {"/api/apps", navigation, 403},
        {"/api/health", {{"Origin", "https://evil.example"}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = svc.get(c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "<p>page</p>");
        }
    }
}

// The delivered pages carry a policy that admits exactly their own script and style block; every
// other reply, refusals and the server's own included, runs nothing and goes in no frame.
TEST(BrowserRequests, RepliesAreNeitherSniffedNorFramed) {
    fdn::test::TempDir tmp;
    // The real pages from the source tree are used, because the hashes checked below have to fit
    // what is delivered.
    for (const char* page : {"index.html", "index.en.html"})
        tmp.write(std::string("base/ui/") + page, *fdn::read_file(fdn::test::source_dir() + "/re-diru/ui/" + page));
    for (const char* locale : {"zh-CN", "en"}) {
        SCOPED_TRACE(locale);
        auto svc = ServiceProcess::start(tmp, {{"LW_BASE_UI_LOCALE", locale}});
        ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
        auto page = svc.get("/");
        ASSERT_EQ(page.status, 200);
        const std::string policy = page.header("content-security-policy");
        for (const char* block : {"script", "style"}) {
            // The match points into `page.body`, so the page has to outlive it.
            std::smatch found;
            // `[\s\S]` is used because `.` does not match line breaks in this regex dialect, and
            // `*?` stops at the first closing tag. The opening tag must have no attributes to be
            // found.
            const std::regex inline_block(std::string("<") + block + ">([\\s\\S]*?)</" + block + ">");
            ASSERT_TRUE(std::regex_search(page.body, found, inline_block)) << block;
            // A hash in the policy covers the exact bytes between the tags, white space included,
            // so group 1 is hashed untrimmed.
            const auto digest = fdn::sha256(found[1].str());
            const std::string source =
                "'sha256-" + fdn::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)) + "'";
            // The hash must follow the directive name directly: another source placed before it
            // would fail this check.
            EXPECT_NE(policy.find(std::string(block) + "-src " + source), std::string::npos) << policy;
        }
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
        // Rules out `'unsafe-inline'` and `'unsafe-eval'` in whatever directive they might stand.
        EXPECT_EQ(policy.find("unsafe"), std::string::npos);
        EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
        // The health the page shows: a version only when it is text, a time limit on the wait.
        EXPECT_NE(page.body.find(R"(typeof h.version === "string")"), std::string::npos);
        // Both checks look for text in the page's source; no script is run, so rewording those
        // expressions in the page breaks them.
        EXPECT_NE(page.body.find("giveUp.abort()"), std::string::npos);

        const std::string port = std::to_string(svc.port());
        // The replies are all fetched while the array is built. The last request has a Host line
        // without a colon, which is no valid header field and has to give 400.
        struct Other {
            const char* name;
            HttpReply reply;
            int status;
        } others[] = {
            {"refusal", svc.get("/api/health", {{"Origin", "https://evil.example"}}), 403},
            {"no route", svc.get("/nowhere"), 404},
            {"health", svc.get("/api/health"), 200},
            {"unreadable request", raw_http_request(svc.port(), "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"), 400},
        };
        for (const auto& o : others) {
            SCOPED_TRACE(o.name);
            EXPECT_EQ(o.reply.status, o.status);
            EXPECT_EQ(o.reply.header("x-content-type-options"), "nosniff");
            // Compared whole, unlike the page's policy, so an added directive fails here.
            EXPECT_EQ(o.reply.header("content-security-policy"), "default-src 'none'; frame-ancestors 'none'");
        }
    }
}
