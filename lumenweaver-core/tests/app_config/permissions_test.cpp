/*
 * Pins who may call which command. The first test sends calls through check_command against the
 * real table and compares the exact refusal text; the second fixes the contents of that table, so
 * that a grant added or lost shows up even when no call covers it; the third tries the label and
 * URL matchers by themselves. Adding a command therefore means updating the counts here as well as
 * the table.
 */
#include <gtest/gtest.h>

#include <set>

#include "app_config/permissions.hpp"

namespace lwcore {
namespace {

// One call and its expected outcome; the refusal is the complete error text, command name
// included.
struct Case {
    const char* command;
    const char* window;
    const char* url;
    const char* refusal;  // nullptr: granted
};

TEST(Permissions, GrantsAndRefusals) {
    const Case cases[] = {
        {"list_packs", "home", "lwui://localhost/index.html", nullptr},
        {"share_status", "sharing-setup", "lwui://localhost/sharing.html", nullptr},
        {"desktop_pick_directory", "flow-workbench", "http://127.0.0.1:3000/", nullptr},
        {"update_status", "build", "http://localhost:5173/app", nullptr},
        {"update_status", "build", "http://localhost/app?x=1#y", nullptr},
        {"update_status", "build", "http://LOCALHOST:5173/", nullptr},
        {"update_status", "build", "https://127.0.0.1:8443/", "Command update_status not allowed by ACL"},
        {"update_status", "build", "http://192.168.1.10:8080/", "Command update_status not allowed by ACL"},
        {"update_status", "build", "http://127.0.0.1.example.com/", "Command update_status not allowed by ACL"},
        {"update_status", "build", "http://localhost.example.com:80/", "Command update_status not allowed by ACL"},
        {"update_status", "build", "http://127.0.0.1@evil.example/", "Command update_status not allowed by ACL"},
        {"update_status", "build", "http://[::1]:3000/", "Command update_status not allowed by ACL"},
        {"update_status", "home", "file:///tmp/index.html", "Command update_status not allowed by ACL"},
        {"update_status", "home", "lwui://otherhost/index.html", "Command update_status not allowed by ACL"},
        {"update_status", "home", "about:blank", "Command update_status not allowed by ACL"},
        {"authority_role_set", "home", "lwui://localhost/index.html", "Command authority_role_set not allowed by ACL"},
        {"authority_role_status", "sharing", "http://127.0.0.1:9209/", "Command authority_role_status not allowed by ACL"},
        {"plugin:dialog|save", "home", "lwui://localhost/index.html", "Command plugin:dialog|save not allowed by ACL"},
        {"plugin:opener|open_url", "home", "lwui://localhost/index.html", "Command plugin:opener|open_url not allowed by ACL"},
        {"plugin:dialog|open", "home", "lwui://localhost/index.html", nullptr},
        {"plugin:dialog|message", "home", "lwui://localhost/index.html", nullptr},
        {"plugin:opener|reveal_item_in_dir", "home", "lwui://localhost/index.html", nullptr},
        {"plugin:opener|open_path", "home", "lwui://localhost/index.html", nullptr},
        {"plugin:window|set_title", "home", "lwui://localhost/index.html", "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:window|close", "home", "lwui://localhost/index.html", "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|start_dragging", "home", "lwui://localhost/index.html", nullptr},
        {"plugin:window|internal_toggle_maximize", "home", "lwui://localhost/index.html", nullptr},
        {"plugin:window|title", "home", "lwui://localhost/index.html", nullptr},
        {"plugin:event|listen", "home", "lwui://localhost/index.html", nullptr},
        {"plugin:event|listen", "w", "http://127.0.0.1:3000/", nullptr},
        {"plugin:app|version", "home", "lwui://localhost/index.html", nullptr},
        {"plugin:updater|check", "home", "lwui://localhost/index.html", nullptr},
        {"plugin:webview|set_webview_size", "home", "lwui://localhost/", "Command plugin:webview|set_webview_size not allowed by ACL"},
        {"no_such_command", "home", "lwui://localhost/index.html", "Command no_such_command not allowed by ACL"},
        {"", "home", "lwui://localhost/index.html", "Command  not allowed by ACL"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the rows share the same assertions.
        SCOPED_TRACE(std::string(c.command) + " from " + c.url);
        // The same label fills the first two fields of the caller, so no row tries a window and a
        // webview with different labels.
        auto r = check_command(permission_table(), c.command, {c.window, c.window, c.url});
        if (c.refusal) {
            // This has to stop the test on a granted call, because the next line reads an error
            // that would not exist.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, c.refusal);
        } else {
            EXPECT_TRUE(r.has_value()) << r.error().text;
        }
    }
}

TEST(Permissions, TableShape) {
    const auto& t = permission_table();
    // The 155 commands are the 54 bridge commands here plus the 101 plugin commands that the
    // per-module counts at the end add up to. A new command changes the total and one of the two
    // parts.
    EXPECT_EQ(t.grants.size(), 155u);
    EXPECT_EQ(core_bridge_commands().size(), 54u);
    // The first and last names pin the ends of the list, so a command added at either end fails
    // here even if the count is adjusted.
    EXPECT_EQ(core_bridge_commands().front(), "list_packs");
    EXPECT_EQ(core_bridge_commands().back(), "desktop_open_app_window");
    std::vector<std::string> keys;
    for (const auto& [k, m] : t.manifests) keys.push_back(k);
    // Vectors compare in order, so the table must also yield its manifests by ascending key.
    EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                              "core:menu", "core:path", "core:resources", "core:tray",
                                              "core:webview", "core:window", "dialog", "opener", "updater"}));
    const auto& app = t.manifests.at("__app-acl__");
    // The application's own manifest has no default set; its bridge commands come from the single
    // named permission below, which must list them in the same order.
    EXPECT_FALSE(app.default_set);
    ASSERT_EQ(app.permissions.size(), 1u);
    EXPECT_EQ(app.permissions.at("core-bridge").allow, core_bridge_commands());
    // Every command has the same three grants; the two doubly granted window commands hold six.
    for (const auto& [cmd, grants] : t.grants) {
        // These two commands are granted twice, and each granting adds the full three entries,
        // hence six.
        bool doubled = cmd == "plugin:window|internal_toggle_maximize" || cmd == "plugin:window|is_maximized";
        EXPECT_EQ(grants.size(), doubled ? 6u : 3u) << cmd;
        // The order is part of the expectation: the local origin first, then the two loopback
        // patterns. For the doubled commands only the first three entries are checked for origin
        // and pattern.
        EXPECT_EQ(grants[0].origin, OriginKind::Local);
        EXPECT_EQ(grants[1].url_pattern, "http://127.0.0.1:*");
        EXPECT_EQ(grants[2].url_pattern, "http://localhost:*");
        for (const auto& g : grants) {
            // The grants do not tell windows apart by label; what separates callers is the origin
            // of their page.
            EXPECT_EQ(g.windows, std::vector<std::string>{"*"});
            EXPECT_TRUE(g.webviews.empty());
        }
    }
    // Counts commands by the name between "plugin:" and the bar. In "plugin:dialog|open" the
    // prefix takes 7 characters and the bar is at index 13, so 6 characters, "dialog", are cut
    // out. Bridge commands have no prefix and are passed over.
    std::map<std::string, int> per_module;
    for (const auto& [cmd, grants] : t.grants)
        if (cmd.starts_with("plugin:")) ++per_module[cmd.substr(7, cmd.find('|') - 7)];
    EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8}, {"dialog", 2}, {"event", 4}, {"image", 5},
                                                      {"menu", 22}, {"opener", 2}, {"path", 8}, {"resources", 1},
                                                      {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 29}}));
}

TEST(Permissions, GlobAndPatterns) {
    // A star also matches nothing at all, so the "*" of the grants covers a window with an empty
    // label.
    EXPECT_TRUE(label_matches("*", ""));
    EXPECT_TRUE(label_matches("*", "sharing-setup"));
    EXPECT_TRUE(label_matches("flow-*", "flow-1"));
    EXPECT_FALSE(label_matches("flow-*", "build-1"));
    // The question mark takes exactly the "b", and the star takes the remaining "def".
    EXPECT_TRUE(label_matches("a?c*", "abcdef"));
    // The pattern's ":*" also accepts a URL that names no port.
    EXPECT_TRUE(url_matches_pattern("http://127.0.0.1:*", "http://127.0.0.1/"));
    // Text that does not parse as a URL is simply no match.
    EXPECT_FALSE(url_matches_pattern("http://127.0.0.1:*", "not a url"));
}

}  // namespace
}  // namespace lwcore
