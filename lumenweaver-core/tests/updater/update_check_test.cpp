// The updater's record, events and check against a fake release feed on loopback, in-process on the
// headless desktop with one open window that receives the events.
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/crypto.hpp"
#include "support/feed_server.hpp"
#include "support/live_desktop.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace json = fdn::json;
using test::FeedAnswer;
using test::FeedServer;

constexpr const char* kFeedPath = "/v2/core/linux-x86_64/latest.json";
constexpr const char* kPackagePath = "/releases/core-2.0.0.tar.zst";
// The running version in these tests. Feed versions are chosen around it: 1.3.113 is older,
// 1.3.114-rc.1 precedes it as a pre-release, and 2.0.0 is newer.
constexpr const char* kCurrent = "1.3.114";

// The signature is given as the text of a signature file and encoded here, so callers must not
// encode it themselves. With dated false, notes and pub_date are absent rather than null.
std::string feed_json(const std::string& version, const std::string& url, const std::string& signature,
                      bool dated = true) {
    json::Value feed = json::Value::ordered_object().set("version", version);
    if (dated) feed.set("notes", "Faster start.").set("pub_date", "2025-03-01T09:05:00Z");
    feed.set("url", url).set("signature", fdn::base64_encode(signature));
    return json::to_compact(feed);
}

// The value comes back as JSON text, so a string keeps its quotes: "\"error\"" is a status, while
// "null" is a JSON null and "absent" a missing member.
std::string member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    return m ? json::to_compact(*m) : "absent";
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A headless desktop with one open window, which receives the update events.
class Shell {
public:
    Shell() {
        // Windows are created on the loop's thread. The lambda also gives ASSERT_TRUE a void
        // function to return from, which a constructor can't offer; a failure leaves the lambda
        // only, and the constructor goes on.
        live.on_loop([](HeadlessDesktop& d) {
            ASSERT_TRUE(d.create_window(WindowOptions{.label = "home", .url = "lwui://localhost/index.html"}));
        });
    }
    // The update events the window received, as documents.
    std::vector<json::Value> events() {
        std::vector<std::string> lines;
        // The lines are copied on the loop, which owns the desktop, and parsed afterwards on the
        // test's thread.
        live.on_loop([&](HeadlessDesktop& d) { lines = d.emitted(); });
        std::vector<json::Value> out;
        // The prefix holds the label "home" given to the window in the constructor. If one changes
        // without the other, no line matches and the list of events comes out empty.
        const std::string prefix = "event home lwcode:update-event ";
        for (const auto& line : lines)
            if (line.starts_with(prefix)) out.push_back(json::parse_value(line.substr(prefix.size())).value());
        return out;
    }
    // Joins the statuses in order of arrival, as in "checking not-available", so one comparison
    // checks the events, their order and their number. Each event must carry a string status,
    // since the result of find is dereferenced unchecked.
    std::string statuses() {
        std::string out;
        for (const auto& e : events()) out += (out.empty() ? "" : " ") + e.find("status")->as_string();
        return out;
    }
    // Dialogs are shown by workers of the pool, which post their line to the loop: once the pool has
    // settled and the loop has run what was posted before, every dialog asked for is there.
    bool dialog_shown(const std::string& text) {
        live.settle();
        live.on_loop([](HeadlessDesktop&) {});
        return live.count("dialog " + text) > 0;
    }

    test::LiveDesktop live;
};

class UpdateCheck : public ::testing::Test {
protected:
    // The key is that of the fixture's signer, so a package signed by another one is foreign to
    // the updater. The package limit keeps its default here, and a test that needs another limit
    // or stall time changes the returned copy.
    UpdaterConfig config(const FeedServer& feed, bool packaged = true) const {
        return UpdaterConfig{.feed_url = feed.base() + kFeedPath,
                             .public_key = signer.public_key_base64(),
                             .current_version = kCurrent,
                             .packaged = packaged,
                             .download_dir = dir / "updates",
                             .stall = std::chrono::milliseconds(2000)};
    }
    std::size_t downloads() const {
        // If the folder doesn't exist, the iterator sets ec instead of throwing and the count is
        // 0, so a folder never made and an emptied one look the same. Any entry counts, a partial
        // file too.
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(dir / "updates", ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
        return n;
    }
    // The feed offers 2.0.0 whatever the signature says, so a trusted comment with another version
    // makes a mismatch.
    std::string signed_feed(const FeedServer& packages, const std::string& signature, bool dated = true) const {
        return feed_json("2.0.0", packages.base() + kPackagePath, signature, dated);
    }

    fdn::test::TempDir dir{"lwcore-update"};
    test::ReleaseSigner signer;
    // 300,003 bytes in all: more than the 100,000 limit of the "too large" case, and the base of
    // the percentages in the progress test.
    const std::string package = std::string(300'000, 'p') + "end";
};

TEST_F(UpdateCheck, DeveloperStageAnswersItsDocumentAndNeverAsksTheFeed) {
    Shell shell;
    FeedServer feed({});
    UpdaterManager updater(config(feed, false));
    // The page's document is the plain status with currentVersion and isPackaged added; the check
    // below returns it without those two.
    EXPECT_EQ(json::to_compact(updater.status_for_page()),
              R"({"status":"idle","updateInfo":null,"downloadProgress":0,"error":null,"lastCheckedAt":null,)"
              R"("currentVersion":"1.3.114","isPackaged":false})");
    EXPECT_EQ(json::to_compact(run_update_check(shell.live.app(), updater, true)),
              R"({"status":"idle","updateInfo":null,"downloadProgress":0,"error":null,"lastCheckedAt":null})");
    // With nothing held, the install call succeeds and carries its refusal in the document, so the
    // page gets a reason and not an error.
    EXPECT_EQ(json::to_compact(install_downloaded_update(shell.live.app(), updater).value()), R"({"ok":false,"reason":"No update downloaded"})");
    // This call also waits for the pool and the loop, so the two checks for emptiness after it
    // would see late requests and events as well.
    EXPECT_TRUE(shell.dialog_shown("Lumenweaver: Auto-update is disabled in development mode."));
    EXPECT_TRUE(feed.requests().empty());
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(UpdateCheck, NoNewerReleaseEndsNotAvailable) {
    struct Case {
        const char* version;
        bool interactive;
    } cases[] = {{kCurrent, true}, {"1.3.113", false}, {"1.3.114-rc.1", true}};
    for (const auto& c : cases) {
        Shell shell;
        // Neither the address nor the signature could pass for a real one. The check still ends
        // without error, which shows that a release that isn't newer is dropped before its
        // signature or package matters.
        FeedServer feed({{kFeedPath, {{200, feed_json(c.version, "http://127.0.0.1:9/x", "unused")}}}});
        UpdaterManager updater(config(feed));
        const json::Value doc = run_update_check(shell.live.app(), updater, c.interactive);
        EXPECT_EQ(member(doc, "status"), "\"not-available\"") << c.version;
        EXPECT_EQ(member(doc, "error"), "null") << c.version;
        // The time must be UTC with exactly three digits of milliseconds, as in
        // 2025-03-01T09:05:00.000Z.
        EXPECT_TRUE(std::regex_match(doc.find("lastCheckedAt")->as_string(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
            << member(doc, "lastCheckedAt");
        EXPECT_EQ(shell.statuses(), "checking not-available") << c.version;
        // Compared with the flag rather than expected true, so the same line also proves that a
        // check nobody asked for stays silent.
        EXPECT_EQ(shell.dialog_shown("Lumenweaver: You're already on the latest version (v1.3.114)."), c.interactive)
            << c.version;
    }
}

TEST_F(UpdateCheck, NewerReleaseIsDownloadedVerifiedAndHeld) {
    struct Case {
        const char* name;
        bool dated;
        bool no_length;
        const char* release_date;
        const char* notes;
    } cases[] = {
        {"dated, with length", true, false, R"("2025-03-01 9:05:00.0 +00:00:00")", R"("Faster start.")"},
        {"undated, no length", false, true, "null", "null"},
    };
    for (const auto& c : cases) {
        Shell shell;
        FeedAnswer served{200, package};
        served.no_length = c.no_length;
        // The package server comes first because the feed's document contains its address.
        FeedServer packages({{kPackagePath, {served}}});
        FeedServer feed({{kFeedPath, {{200, signed_feed(packages, signer.sign(package, "timestamp:1\tversion:2.0.0"), c.dated)}}}});
        UpdaterManager updater(config(feed));
        const json::Value doc = run_update_check(shell.live.app(), updater, true);
        EXPECT_EQ(member(doc, "status"), "\"downloaded\"") << c.name << " " << member(doc, "error");
        // 100 is reached only by a finished update: while bytes arrive, the percentage stops at
        // 99.
        EXPECT_EQ(member(doc, "downloadProgress"), "100");
        // pub_date 2025-03-01T09:05:00Z appears here with an unpadded hour, a fraction and an
        // offset with seconds. A feed without date and notes gives null for both.
        EXPECT_EQ(member(doc, "updateInfo"),
                  std::string(R"({"version":"2.0.0","releaseDate":)") + c.release_date + R"(,"releaseNotes":)" + c.notes + "}");
        EXPECT_EQ(shell.statuses(), "checking available downloading downloaded") << c.name;
        const auto evs = shell.events();
        // Stops the test before evs[2] is read if an event is missing. Exactly four events also
        // means that progress isn't sent as events of its own.
        ASSERT_EQ(evs.size(), 4u);
        EXPECT_EQ(member(evs[2], "downloadProgress"), "0");
        EXPECT_EQ(shell.live.log_count("update available: v2.0.0"), 1u);
        EXPECT_EQ(shell.live.log_count("update downloaded: v2.0.0"), 1u);
        // The test gives the update back through hold below, so that the next check finds one
        // held.
        auto held = updater.take_held();
        ASSERT_TRUE(held);
        EXPECT_EQ(read_all(held->package), package);
        // While an update is held a check returns the document and says nothing.
        updater.hold(*held);
        EXPECT_EQ(member(run_update_check(shell.live.app(), updater, true), "status"), "\"downloaded\"");
        EXPECT_EQ(shell.events().size(), 4u);
        // Still one request after the second check, so a held update isn't downloaded again.
        EXPECT_EQ(packages.requests().size(), 1u);
        // The folder belongs to the fixture and not to the case, so it is cleared before the next
        // round.
        std::filesystem::remove_all(dir / "updates");
    }
}

// A check ends in error; the plugin's check, which fetches no package, answers the release only when
// its signature verifies, else null, and logs why.
TEST_F(UpdateCheck, EveryBrokenPackageEndsInErrorWithNothingHeld) {
    const std::string comment = "timestamp:1\tversion:2.0.0";
    test::ReleaseSigner other_id = signer;
    // The signature is made with the right secret key under a foreign id, so only the comparison
    // of ids can refuse it.
    other_id.key_id = test::ReleaseSigner().key_id;
    std::string edited = signer.sign(package, comment);
    // The searched text is 18 characters long, so the 11 replaced ones are exactly "timestamp:1".
    // Its leading newline keeps it from matching within "untrusted comment: ". The version field
    // stays intact, which leaves the global signature as the only check that can object.
    edited.replace(edited.find("\ntrusted comment: ") + 18, 11, "timestamp:2");
    std::string flipped = package;
    // Turns one 'p' (0x70) into 'P' (0x50); the length stays the same, so only the signature can
    // tell.
    flipped[100] ^= 0x20;
    struct Case {
        const char* name;
        std::string signature;
        FeedAnswer served;
        std::uint64_t limit;
        const char* error;
        // True where the fault lies in the package or its transfer, which the plugin's check never
        // sees, and false where the signature file alone gives it away.
        bool offered = true;  // by the plugin's check
    } cases[] = {
        {"flipped byte", signer.sign(package, comment), {200, flipped}, kMaxUpdatePackageBytes,
         "update signature does not match the package"},
        {"another key id", other_id.sign(package, comment), {200, package}, kMaxUpdatePackageBytes,
         "update signature is from another key", false},
        {"another key", test::ReleaseSigner().sign(package, comment), {200, package}, kMaxUpdatePackageBytes,
         "update signature is from another key", false},
        {"edited trusted comment", edited, {200, package}, kMaxUpdatePackageBytes,
         "update signature's trusted comment does not verify", false},
        {"version mismatch", signer.sign(package, "timestamp:1\tversion:1.9.0"), {200, package}, kMaxUpdatePackageBytes,
         "update signature is not for version 2.0.0", false},
        {"malformed", "untrusted comment: x\nnot a signature\n", {200, package}, kMaxUpdatePackageBytes,
         "update signature is malformed", false},
        {"too large", signer.sign(package, comment), {200, package}, 100'000, "update download exceeds limit"},
        {"package missing", signer.sign(package, comment), {404, "gone"}, kMaxUpdatePackageBytes,
         "update download failed: HTTP status 404"},
        {"cut short", signer.sign(package, comment), {200, package, {}, 1000}, kMaxUpdatePackageBytes,
         "update download failed"},
    };
    for (const auto& c : cases) {
        Shell shell;
        FeedServer packages({{kPackagePath, {c.served}}});
        FeedServer feed({{kFeedPath, {{200, signed_feed(packages, c.signature)}}}});
        UpdaterConfig cfg = config(feed);
        cfg.max_package_bytes = c.limit;
        UpdaterManager updater(cfg);
        const json::Value doc = run_update_check(shell.live.app(), updater, true);
        EXPECT_EQ(member(doc, "status"), "\"error\"") << c.name;
        // A null error becomes an empty string, so the prefix check below fails with the case's
        // name instead of as_string being called on a null.
        const std::string error = doc.find("error")->is_string() ? doc.find("error")->as_string() : "";
        EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
        // The sequence is the same for all cases: a signature that could be refused from the feed
        // alone also ends in error only after "downloading".
        EXPECT_EQ(shell.statuses(), "checking available downloading error") << c.name;
        EXPECT_EQ(shell.live.log_count("update download error: " + error), 1u) << c.name;
        EXPECT_FALSE(updater.holds_update()) << c.name;
        // Covers partial files too: a download that breaks off or is refused must leave no entry
        // behind.
        EXPECT_EQ(downloads(), 0u) << c.name;
        // Called only for its waiting, with the answer ignored. Without it, the loop below could
        // run before a worker has posted its dialog.
        shell.dialog_shown("");
        // The check was interactive, and yet a failed download shows no dialog; it is reported by
        // event and log only.
        for (const auto& line : shell.live.lines()) EXPECT_FALSE(line.starts_with("dialog")) << c.name << ": " << line;
        const auto offered = check_release_feed(shell.live.app(), updater);
        ASSERT_TRUE(offered) << c.name << ": " << offered.error().text;
        // A refused release gives a document without a version, which member reports as "absent";
        // the call itself succeeds either way.
        EXPECT_EQ(member(*offered, "version"), c.offered ? "\"2.0.0\"" : "absent") << c.name;
        // The log must repeat the very error of the full check, so both ways of checking have to
        // judge the signature alike.
        EXPECT_EQ(shell.live.log_count("update v2.0.0 not offered: " + error), c.offered ? 0u : 1u) << c.name;
    }
}

TEST_F(UpdateCheck, AFeedThatFailsEndsTheCheckInError) {
    // One byte over the limit, 1,048,577 in all, so a feed that just exceeds it is already
    // refused.
    const std::string big(kMaxUpdateFeedBytes + 1, ' ');
    struct Case {
        const char* name;
        FeedAnswer feed;
        bool closed;
        bool interactive;
        const char* error;
    } cases[] = {
        {"500", {500, "down"}, false, true, "update check failed: the release feed answered HTTP status 500"},
        {"500, periodic", {500, "down"}, false, false, "update check failed: the release feed answered HTTP status 500"},
        {"closed port", {}, true, true, "update check failed: "},
        {"over 1 MiB", {200, big}, false, true, "update check failed: response body exceeds 1048576 bytes"},
        {"no signature", {200, R"({"version":"2.0.0","url":"http://127.0.0.1:9/x"})"}, false, true,
         "update check failed: the release feed has no signature"},
        {"bad date", {200, R"({"version":"2.0.0","url":"u","signature":"","pub_date":"yesterday"})"}, false, true,
         "update check failed: the release feed's pub_date is not an RFC 3339 date-time: yesterday"},
    };
    for (const auto& c : cases) {
        Shell shell;
        // Held in an optional so that a case can shut the server down before the check runs.
        std::optional<FeedServer> feed(std::in_place, std::map<std::string, std::vector<FeedAnswer>>{{kFeedPath, {c.feed}}});
        // The address has to be taken while the server exists; after the reset it points to a port
        // where nobody listens.
        const UpdaterConfig cfg = config(*feed);
        if (c.closed) feed.reset();
        UpdaterManager updater(cfg);
        const json::Value doc = run_update_check(shell.live.app(), updater, c.interactive);
        const std::string error = doc.find("error")->is_string() ? doc.find("error")->as_string() : "";
        EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
        // "available" never appears: a feed that can't be read in full offers no release, not even
        // when its version is newer.
        EXPECT_EQ(shell.statuses(), "checking error") << c.name;
        EXPECT_EQ(shell.live.log_count("update check error: " + error), 1u) << c.name;
        // A failed check doesn't count as one, so the time of the last check stays null.
        EXPECT_EQ(member(doc, "lastCheckedAt"), "null") << c.name;
        // The two cases with status 500 differ only in the interactive flag, and only the one with
        // it set may show the dialog.
        EXPECT_EQ(shell.dialog_shown("Update Check Failed: Could not check for updates."), c.interactive) << c.name;
    }
}

TEST_F(UpdateCheck, ProgressMidDownloadAndTheBusyRule) {
    // Four million zero bytes shrink to a small fraction of that, so the decoded bytes soon
    // outnumber the announced compressed length.
    FILE* gz = ::popen("head -c 4000000 /dev/zero | gzip -c", "r");
    ASSERT_NE(gz, nullptr);
    std::string compressed;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, gz)) > 0;) compressed.append(buffer, n);
    // The pipeline's status is that of gzip, its last command, so a failed compression stops the
    // test here.
    ASSERT_EQ(::pclose(gz), 0);
    // Half of 300,003 bytes rounds down to 150,001, just under 50 percent; the 10 extra bytes make
    // it 150,011 and put it just over. The gzip case passes 100 percent of the announced length
    // and is held at 99. Without a length there is nothing to divide by, so the progress stays 0.
    struct Case {
        const char* name;
        FeedAnswer served;
        std::uint32_t percent;
    } cases[] = {
        {"half of the announced length", {200, package, {}, package.size() / 2 + 10, true}, 50},
        {"more bytes than announced", {200, compressed, {{"Content-Encoding", "gzip"}}, compressed.size() - 100, true}, 99},
        {"no length", {200, package, {}, package.size() / 2, true, true}, 0},
    };
    for (const auto& c : cases) {
        Shell shell;
        FeedServer packages({{kPackagePath, {c.served}}});
        FeedServer feed({{kFeedPath, {{200, signed_feed(packages, signer.sign(package, "version:2.0.0"))}}}});
        UpdaterConfig cfg = config(feed);
        // The download stays stalled until the reads below are done, however busy the machine.
        cfg.stall = std::chrono::minutes(1);
        UpdaterManager updater(cfg);
        // The check returns only when the download ends, so it needs its own thread while the test
        // watches. The future waits in its destructor and is declared after the objects the lambda
        // refers to, so they outlive the thread even when an ASSERT leaves the test early.
        auto check = std::async(std::launch::async, [&] { return run_update_check(shell.live.app(), updater, false); });
        auto progress = [&] { return member(updater.status(), "downloadProgress"); };
        ASSERT_TRUE(shell.live.wait_until([&] { return packages.requests().size() == 1 && member(updater.status(), "status") == "\"downloading\""; }));
        // 0 is also the value before the first byte arrives, so waiting for it would prove
        // nothing.
        if (c.percent) {
            EXPECT_TRUE(shell.live.wait_until([&] { return progress() == std::to_string(c.percent); }))
                << c.name << ": " << progress();
        }
        // A check meanwhile returns the document as it stands and sends nothing.
        const std::size_t before = shell.events().size();
        // Interactive on purpose: even a check the user asked for must neither start a second
        // download nor change the running one.
        const json::Value meanwhile = run_update_check(shell.live.app(), updater, true);
        EXPECT_EQ(member(meanwhile, "status"), "\"downloading\"") << c.name;
        EXPECT_EQ(member(meanwhile, "downloadProgress"), std::to_string(c.percent)) << c.name;
        EXPECT_EQ(shell.events().size(), before) << c.name;
        // The peer closes the stalled download short of the package: it fails, and nothing is held.
        packages.end_stalls();
        EXPECT_EQ(member(check.get(), "status"), "\"error\"") << c.name;
        EXPECT_FALSE(updater.holds_update());
        EXPECT_EQ(downloads(), 0u) << c.name;
    }
}

TEST(UpdateStatus, EventPatchesChangeOnlyWhatTheyName) {
    UpdaterManager updater(UpdaterConfig{.current_version = kCurrent, .packaged = true});
    // The cases share one updater and build on each other, so their order matters: the [1] set by
    // the second patch stays until the fifth sets null. A status of the wrong type is ignored,
    // while an error that is no string becomes null. Progress is cut to 32 bits, so 4294967297
    // (2^32 + 1) gives 1; -1 and 2.5 give 0. A patch that is no object changes nothing.
    struct Case {
        const char* patch;
        const char* after;
    } cases[] = {
        {R"({"status":"checking","error":null})", R"({"status":"checking","updateInfo":null,"downloadProgress":0,"error":null,"lastCheckedAt":null})"},
        {R"({"status":7,"downloadProgress":42,"updateInfo":[1]})", R"({"status":"checking","updateInfo":[1],"downloadProgress":42,"error":null,"lastCheckedAt":null})"},
        {R"({"downloadProgress":-1,"error":"boom","lastCheckedAt":"t"})", R"({"status":"checking","updateInfo":[1],"downloadProgress":0,"error":"boom","lastCheckedAt":"t"})"},
        {R"({"downloadProgress":4294967297,"error":5,"other":1})", R"({"status":"checking","updateInfo":[1],"downloadProgress":1,"error":null,"lastCheckedAt":"t"})"},
        {R"({"downloadProgress":2.5,"updateInfo":null})", R"({"status":"checking","updateInfo":null,"downloadProgress":0,"error":null,"lastCheckedAt":"t"})"},
        {R"(["status","idle"])", R"({"status":"checking","updateInfo":null,"downloadProgress":0,"error":null,"lastCheckedAt":"t"})"},
    };
    for (const auto& c : cases) {
        updater.apply(json::parse_value_in_text_order(c.patch).value());
        EXPECT_EQ(json::to_compact(updater.status()), c.after) << c.patch;
    }
}

TEST(UpdateStatus, ProgressReleaseDatesAndVersionOrder) {
    // A total of 0 stands for an unknown length and must give 0 rather than divide by it.
    EXPECT_EQ(download_percent(500, 0), 0u);
    EXPECT_EQ(download_percent(1, 3), 33u);
    // All bytes received is still 99, because the package has yet to be verified.
    EXPECT_EQ(download_percent(100, 100), 99u);
    EXPECT_EQ(download_percent(700, 100), 99u);
    // The time keeps its own offset and isn't converted to UTC. Trailing zeros of the fraction go,
    // so .250 becomes .25, but a whole second still shows .0. The first element spells out
    // std::pair because the list's type is deduced from it; the rest are bare braces.
    for (auto [in, out] : {std::pair{"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
                           {"2025-12-31T23:59:59.250+05:30", "2025-12-31 23:59:59.25 +05:30:00"},
                           {"2024-02-29t00:00:00.000000001-08:00", "2024-02-29 0:00:00.000000001 -08:00:00"}})
        EXPECT_EQ(release_date_text(in).value_or("refused"), out) << in;
    // The order is that of Semantic Versioning: numbers compare as numbers (1.10.0 over 1.9.9,
    // rc.10 over rc.9), words by their letters (rc over beta), a pre-release comes before its
    // release, and build metadata doesn't count.
    for (auto [a, b, newer] : {std::tuple{"2.0.0", "1.3.114", true}, {"1.3.114", "1.3.114", false},
                               {"1.3.115-rc.1", "1.3.114", true}, {"1.3.114-rc.1", "1.3.114", false},
                               {"1.3.114-rc.10", "1.3.114-rc.9", true}, {"1.3.114-rc.1", "1.3.114-beta", true},
                               {"1.3.114+build.7", "1.3.114", false}, {"1.10.0", "1.9.9", true}})
        EXPECT_EQ(is_newer_version(a, b), std::optional<bool>(newer)) << a << " vs " << b;
    // A malformed version gives no answer instead of false, so a caller can tell a broken feed
    // from one with nothing newer. Refused are a missing or non-numeric part, a leading zero, and
    // an empty pre-release or identifier.
    for (const char* bad : {"1.3", "1.3.x", "01.2.3", "1.2.3-", "1.2.3-a..b", ""})
        EXPECT_EQ(is_newer_version(bad, "1.0.0"), std::nullopt) << bad;
}

}  // namespace
}  // namespace lwcore
