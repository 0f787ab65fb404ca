// App windows of Flow workbenches: who may open one, on which port, with what address, title and
// label, and what the window does with requests for further windows.
#include <gtest/gtest.h>

#include "command_bench.hpp"

namespace lwcore {
namespace {

// The query is already open, so rows add further parameters with a leading "&". The port is fixed,
// so this fits only windows opened from the workbench on 3100.
const std::string kBrowser = "http://127.0.0.1:3100/app-browser/?focus=1";

// Whole expected reply, compared as text: the "ok " outcome, then the JSON body with the caller's
// port written in.
std::string opened(const std::string& label) { return R"(ok {"ok":true,"windowId":")" + label + R"(","port":3100})"; }

TEST(AppWindows, FlowWindowsOpenAppsOnTheirOwnBackend) {
    test::CommandBench bench;
    bench.open_workbench("flow-3100", "flow", 3100);
    bench.open_workbench("build-3200", "build", 3200);
    const std::string own = R"(ok {"ok":false,"error":"app windows may only open on the caller's own backend"})";
    const std::string e300(300, 'e');
    std::string accents;
    // Each letter takes two bytes in UTF-8, so this makes 500 bytes. The title is cut to 200
    // characters, which is 400 bytes here; a cut at 200 bytes would keep only 100 letters and fail
    // the row.
    for (int i = 0; i < 250; ++i) accents += "\u00e9";
    // Each opened window takes the next number; a refusal answers normally and counts nothing.
    struct Row {
        std::string args, label, url, title;
    };
    // Row order matters, since labels carry a running number. An unusable port (68636, the string
    // "3101", -1) is treated as absent, while a valid but foreign 3101 is refused. 3100.0 equals
    // the caller's port, and its window is number 10 because the refusal before it took none.
    const Row rows[] = {
        {R"({"payload":{"appId":"a b&c"}})", "flowapp-3100-1", kBrowser + "&appId=a+b%26c", "Agent App"},
        {R"({"payload":{"appId":"x","instanceId":"i/1","title":"Demo"}})", "flowapp-3100-2",
         kBrowser + "&appId=x&instanceId=i%2F1", "Demo"},
        {"{}", "flowapp-3100-3", kBrowser, "Agent App"},
        {R"({"payload":5})", "flowapp-3100-4", kBrowser, "Agent App"},
        {R"({"payload":{"port":68636,"appId":5,"title":""}})", "flowapp-3100-5", kBrowser, "Agent App"},
        {R"({"payload":{"port":"3101"}})", "flowapp-3100-6", kBrowser, "Agent App"},
        {R"({"payload":{"port":-1}})", "flowapp-3100-7", kBrowser, "Agent App"},
        {R"({"payload":{"title":")" + e300 + "\"}}", "flowapp-3100-8", kBrowser, std::string(200, 'e')},
        {R"({"payload":{"title":")" + accents + "\"}}", "flowapp-3100-9", kBrowser, accents.substr(0, 400)},
        {R"({"payload":{"port":3101}})", "", "", ""},
        {R"({"payload":{"port":3100.0}})", "flowapp-3100-10", kBrowser, "Agent App"},
    };
    // An empty label marks a refused row, which has no window lines to check.
    for (const auto& r : rows) {
        const std::string reply = bench.call("flow-3100", "desktop_open_app_window", r.args);
        if (r.label.empty()) {
            EXPECT_EQ(reply, own) << r.args;
            continue;
        }
        EXPECT_EQ(reply, opened(r.label)) << r.args;
        EXPECT_TRUE(bench.has_line("window-created " + r.label + " " + r.url)) << r.args;
        EXPECT_TRUE(bench.has_line("window-options " + r.label + " title=" + r.title + " size=1120x780 min=720x480 scripts=1"))
            << r.args;
    }
    // No port is given here, so the refusal rests on the caller's kind alone.
    EXPECT_EQ(bench.call("build-3200", "desktop_open_app_window", R"({"payload":{"appId":"x"}})"),
              R"(ok {"ok":false,"error":"app windows are a Flow feature"})");
    // A call without arguments acts like "{}"; the table opened ten windows, so this one is the
    // eleventh.
    EXPECT_EQ(bench.call("flow-3100", "desktop_open_app_window"), opened("flowapp-3100-11"));
}

// An app window is no workbench: the bridge refuses it, and its requests for new windows open web
// addresses in the browser and nothing else.
TEST(AppWindows, AppWindowsAreNoWorkbenchAndOpenNoWindows) {
    test::CommandBench bench;
    bench.open_workbench("flow-3100", "flow", 3100);
    ASSERT_EQ(bench.call("flow-3100", "desktop_open_app_window", R"({"payload":{"appId":"x"}})"), opened("flowapp-3100-1"));
    EXPECT_EQ(bench.call("flowapp-3100-1", "desktop_list_windows"), "error desktop bridge is only available to Build and Flow windows");
    EXPECT_EQ(bench.call("flowapp-3100-1", "desktop_open_app_window"), "error desktop bridge is only available to Build and Flow windows");

    std::vector<std::string> before;
    bench.on_loop([&](HeadlessDesktop& d) {
        before = d.window_labels();
        // The one acceptable address comes last, so once its line appears the other four have
        // already been requested. Two of those are https and differ by carrying a user name.
        for (const char* url : {"file:///etc/passwd", "https://user@example.org/", "https://u:p@example.org/",
                                "mailto:a@example.org", "https://example.org/docs?x=1"})
            d.request_new_window("flowapp-3100-1", url);
    });
    ASSERT_TRUE(bench.wait_for_line("open-url https://example.org/docs?x=1"));
    std::vector<std::string> after;
    bench.on_loop([&](HeadlessDesktop& d) { after = d.window_labels(); });
    EXPECT_EQ(after, before);
    std::size_t opened_urls = 0;
    // The exact count shows that none of the four refused addresses reached the browser as well.
    for (const auto& line : bench.lines()) opened_urls += line.starts_with("open-url") ? 1 : 0;
    EXPECT_EQ(opened_urls, 1u);
    EXPECT_TRUE(bench.has_line("new-window-refused flowapp-3100-1 file:///etc/passwd"));
}

}  // namespace
}  // namespace lwcore
