// A pack upgrade stopped at every failure point it passes, one run per passing, both for a tree
// downloaded now and for one verified earlier and kept: the next start finds the old or the new pack
// whole and working, store slots the stopped run reported installed are not fetched again, and the
// same upgrade then succeeds and leaves nothing else behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>

#include "crash_step/crash_step_support.hpp"
#include "foundation/crash_point.hpp"
#include "foundation/http_client.hpp"
#include "foundation/json.hpp"
#include "supervisor/pack_feed_fixture.hpp"
#include "supervisor/pack_stage.hpp"
#include "support/loopback.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

std::vector<Member> pack_tree(const std::string& version, int modules, bool linked) {
    std::vector<Member> tree = {{"server.js", AE_IFREG, std::string(fake_service_script())},
                                {"health.json", AE_IFREG, R"({"ok":true,"version":")" + version + R"("})"},
                                {"lib", AE_IFDIR, "", 0755}};
    for (int i = 0; i < modules; ++i) tree.push_back({"lib/m" + std::to_string(i) + ".js", AE_IFREG, version});
    if (linked) tree.push_back({"link-plan.json", AE_IFREG, R"({"links":[{"at":"extras","target":"../../store/extras-2"}]})"});
    return tree;
}

// The version the started pack answers with, or what went wrong.
std::string started_version(const ShellSandbox& box, unsigned short port, const fs::path& out) {
    BackgroundShell start(box, {"start-pack", "base"}, {}, out);
    const std::string running = "pack base started and healthy on :" + std::to_string(port) + "\nrunning; Ctrl-C to stop\n";
    if (!start.wait_for_output(running)) return "no start: " + start.out() + start.err();
    auto health = fdn::http_request({.url = "http://127.0.0.1:" + std::to_string(port) + "/health"});
    std::string version = "no health answer";
    if (health)
        if (auto doc = json::parse_value(health->body); doc && doc->find("version")) version = doc->find("version")->as_string();
    if (const int code = start.interrupt(); code != 130) return "start-pack ended with " + std::to_string(code);
    return version;
}

std::vector<std::string> slots_said(const std::string& out, const std::string& state) {
    std::vector<std::string> slots;
    for (const char* slot : {"_tools", "extras-2"})
        if (out.find("slot " + std::string(slot) + " " + state + "\n") != std::string::npos) slots.emplace_back(slot);
    return slots;
}

TEST(CrashStep, PackUpgradeStoppedAtEachStep) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "built without failure points";
    ShellSandbox box;
    const fdn::test::ReservedPort reserved;
    const unsigned short port = reserved.port();
    prepare_pack_stage(box, {{"base", "Base", port, {"--body-file={packRoot}/health.json"}}}, false);
    // The upgrade adds an entry to a merged slot, needs a new plain slot with links of its own, and
    // links the new tree into it.
    const std::vector<Member> tools1 = {{"a.txt", AE_IFREG, "hello"}};
    const std::vector<Member> tools2 = {{"a.txt", AE_IFREG, "hello"}, {"b.txt", AE_IFREG, "more"}};
    const std::vector<Member> extras = {{"readme.txt", AE_IFREG, "extras"},
                                        {"link-plan.json", AE_IFREG, R"({"links":[{"at":"tools","target":"../_tools"}]})"}};
    FeedServer v1(feed_answers({{{"_tools", tools1}}, {{"base", "1.0.0", pack_tree("1.0.0", 2, false), {"_tools"}}}}));
    FeedServer v2(feed_answers(
        {{{"_tools", tools2}, {"extras-2", extras}}, {{"base", "1.1.0", pack_tree("1.1.0", 3, true), {"_tools", "extras-2"}}}}));
    ASSERT_EQ(box.run({"install-pack", "base"}, {{"LW_FEED_BASE", v1.base()}}).exit_code, 0);
    const fs::path data = box.data_dir();
    const fs::path saved = box.root() / "saved-data";
    copy_tree(data, saved);
    const auto old_tree = listing(data / "packs" / "base", true);

    // A clean upgrade gives the new tree, and with it a state where that tree was verified and kept
    // for later (as when the old one was held): the install applies the kept tree instead of a download.
    ASSERT_EQ(box.run({"install-pack", "base"}, {{"LW_FEED_BASE", v2.base()}}).exit_code, 0);
    const auto new_tree = listing(data / "packs" / "base", true);
    const fs::path kept = box.root() / "saved-kept";
    copy_tree(saved, kept);
    copy_tree(data / "packs" / "base", kept / "packs" / ".pending-base");
    auto feed = fdn::http_request({.url = v2.base() + "/packs/linux-x86_64/packs.json"});
    ASSERT_TRUE(feed.has_value());
    const std::string sha256 = json::parse_value(feed->body)->find("packs")->as_array().at(0).find("sha256")->as_string();
    write_file(kept / "packs" / ".pending-base" / ".pending-upgrade.json",
               R"({"version":"1.1.0","sha256":")" + sha256 + R"(","asset":"base-1.1.0.tar.zst","stagedAt":"2026-01-01T00:00:00Z"})");

    const auto kept_tree = listing(kept / "packs" / ".pending-base", true);
    // What the data folder holds apart from what the pack's service writes when it runs (its folder
    // and its logs), which depends on whether a start got that far.
    auto install_names = [&] {
        auto names = listing(data, false);
        std::erase_if(names, [](const std::string& n) { return n.starts_with("base/") || n.starts_with("logs/"); });
        return names;
    };

    for (const auto& [what, before] : {std::pair{"upgrade from the feed", saved}, std::pair{"kept upgrade applied", kept}}) {
        SCOPED_TRACE(what);
        // The reference: the upgrade traced, the pack started, the upgrade asked for again.
        copy_tree(before, data);
        const fs::path trace = box.root() / ("trace-" + before.filename().string());
        auto upgraded = box.run({"install-pack", "base"}, {{"LW_FEED_BASE", v2.base()}, {"LW_CRASH_TRACE", trace.string()}});
        ASSERT_EQ(upgraded.exit_code, 0) << upgraded.err;
        ASSERT_EQ(started_version(box, port, box.root() / ("start-" + before.filename().string())), "1.1.0");
        ASSERT_EQ(box.run({"install-pack", "base"}, {{"LW_FEED_BASE", v2.base()}}).exit_code, 0);
        ASSERT_EQ(listing(data / "packs" / "base", true), new_tree);
        const auto names = install_names();
        const auto passings = passings_in(trace_lines(trace));
        ASSERT_FALSE(passings.empty());

        bool upgraded_before = false;
        std::set<std::string> seen;
        for (const Passing& at : passings) {
            SCOPED_TRACE("stopped at " + at.spec());
            copy_tree(before, data);
            auto stopped = box.run({"install-pack", "base"}, {{"LW_FEED_BASE", v2.base()}, {"LW_CRASH_AT", at.spec()}});
            ASSERT_EQ(stopped.exit_code, 128 + SIGKILL) << stopped.out << stopped.err;

            // The next start finds one whole pack: the old one up to the swap (with the kept tree still
            // waiting, whole, when there was one), the new one from there on.
            const std::string said =
                started_version(box, port, box.root() / ("start-" + before.filename().string() + "-" + at.spec()));
            const bool waits = said.ends_with("start failed: base update to 1.1.0 has not completed; apply the update "
                                              "before starting this component\n");
            const std::string version = waits ? "1.0.0" : said;
            ASSERT_TRUE(version == "1.0.0" || version == "1.1.0") << said;
            EXPECT_EQ(listing(data / "packs" / "base", true), version == "1.0.0" ? old_tree : new_tree);
            if (version == "1.0.0") {
                EXPECT_EQ(waits, before == kept);
            }
            if (waits) {
                EXPECT_EQ(listing(data / "packs" / ".pending-base", true), kept_tree);
            }
            EXPECT_FALSE(upgraded_before && version == "1.0.0") << "the old pack came back after the new one was in place";
            upgraded_before = version == "1.1.0";
            seen.insert(version);

            // The same upgrade then succeeds, fetches no slot the stopped one reported, and what is
            // left is what a clean upgrade leaves.
            auto again = box.run({"install-pack", "base"}, {{"LW_FEED_BASE", v2.base()}});
            ASSERT_EQ(again.exit_code, 0) << again.err;
            const auto current = slots_said(again.out, "already current");
            for (const auto& slot : slots_said(stopped.out, "installed"))
                EXPECT_NE(std::find(current.begin(), current.end(), slot), current.end()) << slot << " fetched again";
            EXPECT_EQ(listing(data / "packs" / "base", true), new_tree);
            EXPECT_EQ(listing_change(names, install_names()), std::vector<std::string>{});
        }
        EXPECT_EQ(seen, (std::set<std::string>{"1.0.0", "1.1.0"}));
    }
}

}  // namespace
}  // namespace lwcore::test
