// Installing packs as a user does: `install-pack` of the built shell against a loopback feed with real
// archives, and the trees, markers and provenance it leaves in the data folder.
#include <gtest/gtest.h>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "supervisor/pack_feed_fixture.hpp"
#include "supervisor/pack_stage.hpp"
#include "support/fake_proxy.hpp"
#include "support/loopback.hpp"
#include "support/other_host.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

// The fake service as a pack tree whose health reply names its version.
std::vector<Member> versioned_service_tree(const std::string& version) {
    return {{"server.js", AE_IFREG, std::string(fake_service_script())},
            {"health.json", AE_IFREG, R"({"ok":true,"version":")" + version + R"("})"}};
}

const std::vector<Member> kTools = {{"a.txt", AE_IFREG, "hello"}, {"lib", AE_IFDIR, "", 0755}, {"lib/x.js", AE_IFREG, "1"}};

class InstallPack : public ::testing::Test {
protected:
    void SetUp() override {
        prepare_pack_stage(box_, {{"base", "Base", port_.port(), {"--body-file={packRoot}/health.json"}}}, false);
    }

    RunResult install(const FeedServer& feed, std::vector<std::string> ids) {
        ids.insert(ids.begin(), "install-pack");
        return box_.run(ids, {{"LW_FEED_BASE", feed.base()}});
    }

    std::vector<std::string> working_folders() const {
        std::vector<std::string> found;
        for (const auto& dir : {box_.data_dir() / "packs", box_.data_dir() / "store"}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec)) {
                const std::string name = e.path().filename().string();
                if (name.starts_with(".staging-") || name.starts_with(".incoming-")) found.push_back(name);
            }
        }
        return found;
    }

    ShellSandbox box_;
    const fdn::test::ReservedPort port_;
};

TEST_F(InstallPack, InstallsThePackWithItsSlotAndThenOnlyThePackAgain) {
    FeedServer feed(feed_answers({{{"_tools", kTools}}, {{"base", "1.0.0", versioned_service_tree("1.0.0"), {"_tools"}}}}));
    const std::string pack_dir = (box_.data_dir() / "packs" / "base").string();
    auto first = install(feed, {"base"});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "slot _tools installed\npack base installed at " + pack_dir + "\n");
    EXPECT_EQ(read_file(box_.data_dir() / "packs" / "base" / ".pack-version"), "1.0.0");
    EXPECT_EQ(read_file(box_.data_dir() / "store" / "_tools" / "lib" / "x.js"), "1");
    EXPECT_EQ(working_folders(), std::vector<std::string>{});

    // Directory entries: path, NUL, size as 8 little-endian bytes, NUL, content, per file.
    const std::string lib_digest = fdn::sha256_hex(std::string("x.js") + '\0' + '\1' + std::string(7, '\0') + '\0' + "1");
    auto provenance = json::parse_value(read_file(box_.data_dir() / "store" / ".slot-provenance" / "_tools.json"));
    ASSERT_TRUE(provenance.has_value());
    const auto& entries = provenance->find("merged")->as_array().at(0).find("entries")->as_array();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].find("path")->as_string(), "a.txt");
    EXPECT_EQ(entries[0].find("sha256")->as_string(), fdn::sha256_hex("hello"));
    EXPECT_EQ(entries[1].find("path")->as_string(), "lib");
    EXPECT_EQ(entries[1].find("sha256")->as_string(), lib_digest);

    auto second = install(feed, {"base"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "slot _tools already current\npack base installed at " + pack_dir + "\n");
    EXPECT_NE(second.err.find("] pack base 1.0.0 installed at " + pack_dir + " (immediate upgrade)\n"), std::string::npos)
        << second.err;
    EXPECT_EQ(requests_for(feed, "/packs/linux-x86_64/base-1.0.0.tar.zst"), 2u);
    EXPECT_EQ(requests_for(feed, "/packs/linux-x86_64/_tools.tar.zst"), 1u);
    EXPECT_EQ(working_folders(), std::vector<std::string>{});
}

TEST_F(InstallPack, FailuresSayWhy) {
    const auto good = feed_answers({{{"_tools", kTools}}, {{"base", "1.0.0", versioned_service_tree("1.0.0"), {"_tools"}}}});
    const std::string digest = fdn::sha256_hex(archive_bytes(versioned_service_tree("1.0.0")));
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::function<void(std::map<std::string, std::vector<FeedAnswer>>&)> change;
        std::string id;
        // The last line of standard error, after the feed's base address.
        std::function<std::string(const std::string& base)> err;
    };
    const std::string feed_path = "/packs/linux-x86_64/packs.json";
    const std::string asset = "/packs/linux-x86_64/base-1.0.0.tar.zst";
    const Case cases[] = {
        {"digest in upper case",
         [&](auto& a) {
             auto& doc = a[feed_path][0].body;
             doc.replace(doc.find(digest), digest.size(), upper);
         },
         "base",
         [&](const std::string& base) {
             return "sha256 mismatch for " + base + asset + ": got " + digest + ", expected " + upper;
         }},
        {"three 503s", [&](auto& a) { a[asset] = {{503, "busy"}}; }, "base",
         [&](const std::string& base) { return "download failed (" + base + asset + "): HTTP status 503 (after 3 attempts)"; }},
        {"no packs member",
         [&](auto& a) { a[feed_path] = {{200, R"({"schema":"s","channel":"c","target":"linux-x86_64","slots":{}})"}}; }, "base",
         [](const std::string&) { return std::string("pack feed malformed: missing field `packs` at line 1 column 63"); }},
        {"feed 404", [&](auto& a) { a.erase(feed_path); }, "base",
         [&](const std::string& base) { return "pack feed unreachable (" + base + feed_path + "): HTTP status 404"; }},
        {"feed redirect without a Location", [&](auto& a) { a[feed_path] = {{302, "{\"packs\":"}}; }, "base",
         [&](const std::string& base) {
             return "pack feed unreachable (" + base + feed_path + "): HTTP status 302 without a Location header";
         }},
        // A redirect status the client does not follow has no feed or asset in its body.
        {"feed 300 without a Location", [&](auto& a) { a[feed_path] = {{300, ""}}; }, "base",
         [&](const std::string& base) { return "pack feed unreachable (" + base + feed_path + "): HTTP status 300"; }},
        {"feed 304", [&](auto& a) { a[feed_path] = {{304, ""}}; }, "base",
         [&](const std::string& base) { return "pack feed unreachable (" + base + feed_path + "): HTTP status 304"; }},
        {"asset 300", [&](auto& a) { a[asset] = {{300, ""}}; }, "base",
         [&](const std::string& base) { return "download failed (" + base + asset + "): HTTP status 300 (after 3 attempts)"; }},
        {"not offered", [](auto&) {}, "nosuch",
         [](const std::string&) { return std::string("pack nosuch not offered for linux-x86_64"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = good;
        c.change(answers);
        FeedServer feed(answers);
        auto r = install(feed, {c.id});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.ends_with("\ninstall failed: " + c.err(feed.base()) + "\n") ||
                    r.err == "install failed: " + c.err(feed.base()) + "\n")
            << r.err;
        EXPECT_EQ(working_folders(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(box_.data_dir() / "packs" / "base"));
    }
}

// The pack's asset name becomes a file in the staging folder; a feed naming anything but one plain
// file there is refused with nothing fetched, neither the archive nor the pack's slots.
TEST_F(InstallPack, AnAssetThatIsNotOnePlainNameIsRefusedBeforeAnyFetch) {
    const std::string bytes = archive_bytes(versioned_service_tree("1.0.0"));
    struct Case {
        const char* what;
        std::string asset;  // as the feed states it, JSON-escaped
        std::string name;   // as read
    };
    const Case cases[] = {
        {"up and out", "../../../../../.bashrc", "../../../../../.bashrc"},
        {"up beside the staging folder", "../base-1.0.0.tar.zst", "../base-1.0.0.tar.zst"},
        {"absolute", "/tmp/lw-feed-asset", "/tmp/lw-feed-asset"},
        {"two parts", "a/b.tar.zst", "a/b.tar.zst"},
        {"empty", "", ""},
        {"dot", ".", "."},
        {"dot dot", "..", ".."},
        {"NUL", "a\\u0000b", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answers = feed_answers({{{"_tools", kTools}},
                                     {{"base", "1.0.0", versioned_service_tree("1.0.0"), {"_tools"}}},
                                     {{R"("asset":"base-1.0.0.tar.zst")", R"("asset":")" + c.asset + R"(")"}}});
        // Whatever path the name would reach is served the archive, so only the refusal stops it.
        answers["/packs/linux-x86_64/" + c.name] = {{200, bytes}};
        FeedServer feed(answers);
        auto r = install(feed, {"base"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.ends_with("install failed: asset file name is not a single name: " + c.name + "\n")) << r.err;
        EXPECT_EQ(feed.requests().size(), 1u);
        EXPECT_EQ(requests_for(feed, "/packs/linux-x86_64/packs.json"), 1u);
        EXPECT_EQ(working_folders(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(box_.data_dir() / "packs" / "base"));
        EXPECT_FALSE(fs::exists(box_.data_dir() / "packs" / "base-1.0.0.tar.zst"));
        EXPECT_FALSE(fs::exists(box_.data_dir() / "store" / "_tools"));
    }
}

// A new version unpacks beside the live tree while it downloads: whether its bytes are not the
// feed's or they are and do not unpack, the installed pack stays as it was, with nothing left over.
TEST_F(InstallPack, AFailedUpgradeLeavesTheLiveTreeAsItWas) {
    FeedServer first(feed_answers({{}, {{"base", "1.0.0", versioned_service_tree("1.0.0"), {}}}}));
    auto installed = install(first, {"base"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    const fs::path pack = box_.data_dir() / "packs" / "base";
    const std::string server_js = read_file(pack / "server.js");

    const std::string good = fdn::sha256_hex(archive_bytes(versioned_service_tree("2.0.0")));
    const std::string hostile = archive_bytes({{"server.js", AE_IFREG, "replaced"}, {"../../evil", AE_IFREG, "x"}});
    const std::string asset = "/packs/linux-x86_64/base-2.0.0.tar.zst";
    struct Case {
        const char* name;
        std::map<std::string, std::string> rewrite;  // of the feed's digest
        std::function<std::string(const std::string& base)> err;
    };
    const Case cases[] = {
        {"bytes that are not the feed's", {},
         [&](const std::string& base) {
             return "sha256 mismatch for " + base + asset + ": got " + fdn::sha256_hex(hostile) + ", expected " + good;
         }},
        {"the feed's bytes, which do not unpack", {{good, fdn::sha256_hex(hostile)}},
         [](const std::string&) { return std::string("pack unpack failed: archive entry leads outside the archive: ../../evil"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = feed_answers({{}, {{"base", "2.0.0", versioned_service_tree("2.0.0"), {}}}, c.rewrite});
        answers[asset] = {{200, hostile}};
        FeedServer feed(answers);
        auto r = install(feed, {"base"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.ends_with("install failed: " + c.err(feed.base()) + "\n")) << r.err;
        EXPECT_EQ(requests_for(feed, asset), 1u);
        EXPECT_EQ(read_file(pack / ".pack-version"), "1.0.0");
        EXPECT_EQ(read_file(pack / "server.js"), server_js);
        EXPECT_EQ(working_folders(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(box_.data_dir() / "evil"));
        EXPECT_FALSE(fs::exists(box_.data_dir() / "packs" / "evil"));
    }
}

TEST_F(InstallPack, AnInstalledNewerVersionStays) {
    write_file(box_.data_dir() / "packs" / "base" / ".pack-version", "2.0.0");
    FeedServer feed(feed_answers({{}, {{"base", "1.9.9", versioned_service_tree("1.9.9"), {}}}}));
    auto r = install(feed, {"base"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "pack base installed at " + (box_.data_dir() / "packs" / "base").string() + "\n");
    EXPECT_EQ(requests_for(feed, "/packs/linux-x86_64/base-1.9.9.tar.zst"), 0u);
    EXPECT_EQ(read_file(box_.data_dir() / "packs" / "base" / ".pack-version"), "2.0.0");
}

// A Location in the feed's own scheme without "//" ("http:next.json", "http:/one/slash") is a relative
// reference, read as browsers read it.
TEST_F(InstallPack, FollowsARedirectWrittenWithTheFeedsOwnScheme) {
    const auto good = feed_answers({{}, {{"base", "1.0.0", versioned_service_tree("1.0.0"), {}}}});
    const std::string feed_path = "/packs/linux-x86_64/packs.json";
    struct Case {
        std::string location;
        std::string lands_at;
    };
    const Case cases[] = {
        {"http:moved.json", "/packs/linux-x86_64/moved.json"},
        {"http:/elsewhere/packs.json", "/elsewhere/packs.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        auto answers = good;
        answers[c.lands_at] = answers[feed_path];
        answers[feed_path] = {{302, "", {{"Location", c.location}}}};
        FeedServer feed(answers);
        fs::remove_all(box_.data_dir() / "packs" / "base");
        auto r = install(feed, {"base"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "pack base installed at " + (box_.data_dir() / "packs" / "base").string() + "\n");
        EXPECT_EQ(requests_for(feed, c.lands_at), 1u);
    }
}

// Each redirect hop has its proxy chosen from its own URL: a loopback feed that sends the install to
// an outside https host has the https proxy asked for a tunnel there (never a direct connection and
// a local name lookup), and one that stays on loopback never reaches the proxy. A Location in another
// special scheme names its host after any number of slashes, none included, and so does one in the
// feed's own scheme after more than two.
TEST_F(InstallPack, EachRedirectHopChoosesItsOwnProxy) {
    fdn::test::FakeProxy proxy;  // refuses every tunnel: the outside feed cannot be reached here
    const auto good = feed_answers({{}, {{"base", "1.0.0", versioned_service_tree("1.0.0"), {}}}});
    const std::string feed_path = "/packs/linux-x86_64/packs.json";
    FeedServer document(good);
    struct Case {
        std::string location;
        std::vector<std::string> proxy_saw;
    };
    const Case cases[] = {
        {"https://feed.example/packs/linux-x86_64/packs.json", {"CONNECT feed.example:443 HTTP/1.1"}},
        {"HTTPS:feed.example/packs/linux-x86_64/packs.json", {"CONNECT feed.example:443 HTTP/1.1"}},
        {"https:/feed.example/packs/linux-x86_64/packs.json", {"CONNECT feed.example:443 HTTP/1.1"}},
        {document.base() + feed_path, {}},
        {"http:///127.0.0.1:" + std::to_string(document.port()) + feed_path, {}},
    };
    std::size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        const std::size_t document_before = requests_for(document, feed_path);
        auto answers = good;
        answers[feed_path] = {{302, "", {{"Location", c.location}}}};
        FeedServer first(answers);
        fs::remove_all(box_.data_dir() / "packs" / "base");
        auto r = box_.run({"install-pack", "base"}, {{"LW_FEED_BASE", first.base()},
                                                     {"https_proxy", proxy.url()},
                                                     {"http_proxy", proxy.url()},
                                                     {"no_proxy", "feed.lw-test"}});
        const auto seen = proxy.requests();
        EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()), c.proxy_saw);
        before = seen.size();
        if (c.proxy_saw.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(requests_for(document, feed_path), document_before + 1);
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find("install failed: pack feed unreachable (" + first.base() + feed_path + "): "),
                      std::string::npos)
                << r.err;
        }
    }
}

// The feed base, every URL made from it and every redirect go to the host the URL reader sees, the
// one the https rule judged: a base or a Location that another reading sends to 127.0.0.2 installs
// from the feed, at the path the reader sees, and nothing reaches 127.0.0.2.
TEST_F(InstallPack, FetchesOnlyFromTheHostTheUrlReaderSees) {
    OtherHost other;
    const std::string elsewhere = "@" + other.authority();
    const auto good = feed_answers({{}, {{"base", "1.0.0", versioned_service_tree("1.0.0"), {}}}});
    const std::string feed_path = "/packs/linux-x86_64/packs.json";
    auto moved_under = [&](const std::string& prefix) {
        std::map<std::string, std::vector<FeedAnswer>> answers;
        for (const auto& [path, answer] : good) answers[prefix + path] = answer;
        return answers;
    };
    struct Case {
        const char* name;
        std::string base_tail;  // after the feed's own base
        std::string prefix;     // where the reader finds the feed document
        bool redirected = false;
    };
    const Case cases[] = {
        {"a backslash before an at sign", "\\" + elsewhere, "/" + elsewhere},
        {"a backslash and a tab", "\\\t" + elsewhere, "/" + elsewhere},
        {"a newline and a backslash", "\n\\" + elsewhere, "/" + elsewhere},
        {"a redirect with a backslash", "", "/" + elsewhere, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The document where the reader finds it; with a redirect, the feed named by the base sends
        // there from its plain path and serves the assets itself.
        FeedServer document(moved_under(c.prefix));
        auto first_answers = good;
        first_answers[feed_path] = {{302, "", {{"Location", document.base() + "\\" + elsewhere + feed_path}}}};
        FeedServer first(first_answers);
        const std::string base = c.redirected ? first.base() : document.base() + c.base_tail;
        fs::remove_all(box_.data_dir() / "packs" / "base");
        auto r = box_.run({"install-pack", "base"}, {{"LW_FEED_BASE", base}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "pack base installed at " + (box_.data_dir() / "packs" / "base").string() + "\n");
        EXPECT_EQ(requests_for(document, c.prefix + feed_path), 1u);
        EXPECT_EQ(other.connections(), 0);
    }
}

}  // namespace
}  // namespace lwcore::test
