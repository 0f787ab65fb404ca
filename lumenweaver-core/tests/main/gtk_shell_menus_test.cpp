// The shell's menus on the real desktop under a private X server: the menu bar of Home read back from
// the toolkit's widgets (its picture kept in the build folder as home-menu-bar.png), the platform's
// editing items acting on the page, and the tray on a private session bus, read and clicked through
// its D-Bus menu as a panel would.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "app_config/app_config.hpp"
#include "commands/page_calls.hpp"
#include "desktop_helpers/window_helpers.hpp"
#include "foundation/process.hpp"
#include "main/shell_links.hpp"
#include "main/shell_menus.hpp"
#include "platform/desktop_gtk.hpp"
#include "support/env_guard.hpp"
#include "support/session_bus.hpp"
#include "gtk_widgets.hpp"
#include "support/gtk_shell.hpp"
#include "support/shell_sandbox.hpp"
#include "support/shell_services.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "build_paths.hpp"

namespace lwcore {
namespace {

// The shell's services over a test home, with no session broker.
std::shared_ptr<ShellServices> services_in(const std::filesystem::path& home) {
    auto services = test::test_shell_services(home / "data", {.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}});
    return services;
}

// A whole menu as "label" lines, "  item [accelerator]" for the items of a submenu, "  ---" for a
// separator.
void describe_menu_shell(GtkMenuShell* shell, const std::string& indent, std::vector<std::string>& out) {
    // GTK hands over a new list that must be freed here, while the widgets in it stay the menu's.
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* c = children; c; c = c->next) {
        GtkWidget* w = GTK_WIDGET(c->data);
        // Must come before the menu item test below: a separator is itself a kind of GtkMenuItem
        // and would otherwise be listed as an item.
        if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
            out.push_back(indent + "---");
            continue;
        }
        if (!GTK_IS_MENU_ITEM(w)) continue;
        std::string line = indent + gtk_menu_item_get_label(GTK_MENU_ITEM(w));
        // The key the item's accelerator group holds for it, as the item's accelerator label shows it.
        guint key = 0;
        GdkModifierType mods{};
        GList* closures = gtk_widget_list_accel_closures(w);
        for (GList* cl = closures; cl; cl = cl->next) {
            auto* closure = static_cast<GClosure*>(cl->data);
            GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
            // The group is searched by the closure's address, so the entry found is the one bound
            // to this very item and not another that has the same key. If an item has several
            // closures, the last one found gives the key.
            GtkAccelKey* found = group ? gtk_accel_group_find(
                                             group, [](GtkAccelKey*, GClosure* c, gpointer wanted) -> gboolean { return c == wanted; },
                                             closure)
                                       : nullptr;
            if (found) key = found->accel_key, mods = found->accel_mods;
        }
        g_list_free(closures);
        // Key 0 means that no accelerator was found, and the line then stays without brackets. An
        // indented Cut bound to Ctrl and X becomes "  Cut [Ctrl+X]". The label is a new string
        // that has to be freed.
        if (key != 0) {
            gchar* shown = gtk_accelerator_get_label(key, mods);
            line += std::string(" [") + shown + "]";
            g_free(shown);
        }
        out.push_back(line);
        // Recurses right after the item's own line, so a submenu's entries follow their title, two
        // spaces deeper.
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
            describe_menu_shell(GTK_MENU_SHELL(sub), indent + "  ", out);
    }
    g_list_free(children);
}

using test::find_widget;

// Finds Home by its exact window title and gives null when no toplevel has it. The widget is
// borrowed: just the list is freed. The loop runs on after a match, so with two such windows the
// last one listed would be returned.
GtkWidget* home_toplevel() {
    GtkWidget* home = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* t = all; t; t = t->next)
        if (GTK_IS_WINDOW(t->data) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), "Lumenweaver") == 0)
            home = GTK_WIDGET(t->data);
    g_list_free(all);
    return home;
}

// The menu item labelled `label` anywhere under the menu bar.
GtkWidget* menu_item(GtkWidget* bar, const std::string& label) {
    return find_widget(bar, [&](GtkWidget* w) {
        if (GTK_IS_MENU_ITEM(w) && gtk_menu_item_get_label(GTK_MENU_ITEM(w)) == label) return true;
        return false;
    });
}

// Looks up the title in the bar first and then searches that title's submenu alone, so an item
// with the same label in another menu cannot be taken for it. Null when the title, its submenu or
// the item is missing.
GtkWidget* submenu_item(GtkWidget* bar, const std::string& submenu, const std::string& label) {
    GtkWidget* top = menu_item(bar, submenu);
    GtkWidget* sub = top ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)) : nullptr;
    return sub ? menu_item(sub, label) : nullptr;
}

// How many colours a strip of the picture holds (counting stops at 64).
std::size_t colours_in_rows(GdkPixbuf* pixbuf, int first_row, int rows) {
    // Each pixel is packed into one number from its first three bytes, so 0x10, 0x20, 0x30 becomes
    // 0x102030 and any alpha is ignored. Rows past the picture's end are skipped, but first_row
    // must not be negative.
    std::set<std::uint32_t> seen;
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = first_row; y < first_row + rows && y < gdk_pixbuf_get_height(pixbuf); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf) && seen.size() < 64; ++x) {
            // Rows may be padded, so a row starts at a multiple of the stride and not of width
            // times channels. With stride 16 and 4 channels, the pixel at x 3, y 2 starts at byte
            // 2 * 16 + 3 * 4 = 44.
            const guchar* p = pixels + std::size_t(y) * stride + std::size_t(x) * channels;
            seen.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
        }
    return seen.size();
}

// The steps are nested callbacks because each needs the one before: Home loads, the bar is read,
// the probe field is filled, cut and pasted, the page is pictured, and the two pictures are joined
// and measured. The last step exits with 0 and a step that calls fail ends the loop with 3. The
// expectations run after the loop.
TEST(GtkShellMenus, HomeShowsTheChineseMenuBarAndItsPlatformItemsActOnThePage) {
    test::DesktopSession session("lw-gtk-menus");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    // Without a bus of its own the toolkit would start one that outlives the test.
    test::PrivateSessionBus bus(session.home().path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    auto services = services_in(session.home().path());
    auto shell = test::make_gtk_shell(services);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    Desktop& desktop = *shell->desktop;
    const auto handle = shell->handle;
    const fdn::test::KeptPicture kept("home-menu-bar.png");
    const std::string shot = kept.path();

    std::vector<std::string> menus, chosen;
    std::string failure, edited;
    std::size_t bar_colours = 0, bar_height = 0, page_colours = 0;
    // Keeps the reason and ends the loop with code 3. Callers return its void result, which leaves
    // their callback at once, so no later step runs on a missing widget or a failed answer.
    auto fail = [&](Desktop& d, std::string what) {
        failure = std::move(what);
        d.exit(3);
    };

    bool looked = false;
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != "home" || looked) return;
        // Set before the first asynchronous step, so another load of Home cannot start a second
        // chain over the same variables.
        looked = true;
        GtkWidget* home = home_toplevel();
        GtkWidget* bar = home ? find_widget(home, [](GtkWidget* w) { return GTK_IS_MENU_BAR(w); }) : nullptr;
        if (!bar) return fail(d, "Home has no menu bar");
        describe_menu_shell(GTK_MENU_SHELL(bar), "", menus);
        // The page's own text field, chosen and cut and pasted back through the 编辑 menu; the menu
        // handler hears none of it.
        d.evaluate("home", R"JS(
            const f = document.createElement('input');
            f.id = 'probe';
            f.value = 'menu probe';
            document.body.prepend(f);
            f.focus();
            return document.activeElement === f;
        )JS", [&, bar](fdn::Result<std::string> r) {
            // The script's answer arrives as JSON text, so "true" means that the field really has
            // the focus. Without it the editing items would have no chosen text field to act on.
            if (!r || *r != "true") return fail(d, "probe field: " + (r ? *r : r.error().text));
            // The order matters: Cut takes just what is selected, so Select All has to go first.
            // Together they empty the field and put "menu probe" on the clipboard, where Paste
            // finds it later.
            for (const char* item : {"Select All", "Cut"}) {
                GtkWidget* w = submenu_item(bar, "编辑", item);
                if (!w) return fail(d, std::string("no item ") + item);
                gtk_menu_item_activate(GTK_MENU_ITEM(w));
            }
            // Reads the field in a separate script after Cut, and before Paste is activated, so
            // the empty value is proof that Cut worked and that the later text came from the
            // clipboard.
            d.evaluate("home", "return document.getElementById('probe').value;", [&, bar](fdn::Result<std::string> cut) {
                edited = cut ? *cut : cut.error().text;
                gtk_menu_item_activate(GTK_MENU_ITEM(submenu_item(bar, "编辑", "Paste")));
                // A removed element keeps its value, so the script can take the field off the page
                // first and still return the text. The picture that follows then shows Home
                // without the probe.
                d.evaluate("home", "const f = document.getElementById('probe'); f.remove(); return f.value;",
                           [&, bar](fdn::Result<std::string> pasted) {
                    edited += " | " + (pasted ? *pasted : pasted.error().text);
                    // The whole window: the toolkit's part as the screen shows it, with the web view's
                    // own picture of the page laid over the view's place (the web engine composes the
                    // page off screen).
                    const std::string page = shot + ".page.png";
                    // The page's picture goes to a file of its own beside the kept one. It is
                    // deleted as soon as it is loaded, since the pixbuf then holds the pixels in
                    // memory.
                    d.snapshot_png("home", page, [&, bar, page](fdn::Result<void> taken) {
                        if (!taken) return fail(d, "page picture: " + taken.error().text);
                        GtkWidget* top = home_toplevel();
                        GdkWindow* gw = top ? gtk_widget_get_window(top) : nullptr;
                        GdkPixbuf* picture = gw ? gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                                            gdk_window_get_height(gw))
                                                : nullptr;
                        GdkPixbuf* shown = gdk_pixbuf_new_from_file(page.c_str(), nullptr);
                        std::filesystem::remove(page);
                        GtkWidget* view = top ? find_widget(top, [](GtkWidget* w) {
                            return std::string_view(G_OBJECT_TYPE_NAME(w)) == "WebKitWebView";
                        })
                                              : nullptr;
                        if (!picture || !shown || !view) return fail(d, "no picture of Home");
                        GtkAllocation at{};
                        gtk_widget_get_allocation(view, &at);
                        // The copied size is the smaller of the view's and the page picture's,
                        // because the copy must not read beyond its source. A view 570 high with a
                        // page picture 600 high copies 570 rows. The target position is the view's
                        // place in the window.
                        gdk_pixbuf_copy_area(shown, 0, 0, std::min(at.width, gdk_pixbuf_get_width(shown)),
                                             std::min(at.height, gdk_pixbuf_get_height(shown)), picture, at.x, at.y);
                        g_object_unref(shown);
                        GtkAllocation bar_box{};
                        gtk_widget_get_allocation(bar, &bar_box);
                        bar_height = static_cast<std::size_t>(bar_box.height);
                        // Bar and page are counted in separate strips of the joined picture, so a
                        // well painted page cannot hide an empty menu bar, nor the other way
                        // round.
                        bar_colours = colours_in_rows(picture, bar_box.y, bar_box.height);
                        page_colours = colours_in_rows(picture, at.y, at.height);
                        GError* err = nullptr;
                        // A failed save still ends with exit code 0; the test fails through the
                        // text left in failure, which is expected to be empty.
                        if (!gdk_pixbuf_save(picture, shot.c_str(), "png", &err, nullptr)) {
                            failure = err ? err->message : "cannot save the picture";
                            if (err) g_error_free(err);
                        }
                        g_object_unref(picture);
                        d.exit(0);
                    });
                });
            });
        });
    });
    int code = test::run_with_watchdog(desktop, [&](Desktop& d, RunEvent& ev) {
        // Refuses exit requests that carry no code, so the shell does not end by itself before the
        // steps reach their own exit call.
        if (ev.kind == RunEventKind::ExitRequested && !ev.exit_code) ev.prevent_exit = true;
        if (ev.kind != RunEventKind::Ready) return;
        install_shell_menu_bar(d, handle, services);
        // This handler just collects the ids it is given, so an item that reaches it leaves a
        // trace in chosen.
        d.set_menu_handler([&](Desktop&, const std::string& id) { chosen.push_back(id); });
        // Opened last, so the menu bar and the collecting handler are in place by the time Home's
        // page loads and the checks begin.
        open_home(*handle);
    });
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(failure, "");
    // The whole bar is compared, in order and with its accelerators, so adding, renaming or moving
    // an item means changing this list too.
    EXPECT_EQ(menus, (std::vector<std::string>{
                         "Lumenweaver",
                         "  About Lumenweaver",
                         "  ---",
                         "  检查更新…",
                         "  登录或注册 Rovoze…",
                         "  打开 Rovoze 网站",
                         "  退出 Rovoze 登录",
                         "  ---",
                         "  Hide [Ctrl+H]",
                         "  维护：退出 Rovoze 托盘… [Ctrl+Q]",
                         "文件",
                         "  打开文件夹… [Ctrl+O]",
                         "编辑",
                         "  Undo [Ctrl+Z]",
                         "  Redo [Shift+Ctrl+Z]",
                         "  ---",
                         "  Cut [Ctrl+X]",
                         "  Copy [Ctrl+C]",
                         "  Paste [Ctrl+V]",
                         "  Select All [Ctrl+A]",
                         "视图",
                         "  开发者工具 [Ctrl+Alt+I]",
                         "  ---",
                         "  Toggle Full Screen [F11]",
                         "资源",
                         "  在线资源中心",
                         "  ---",
                         "  工作流",
                         "  技能",
                         "  工具",
                         "  组件工厂",
                         "窗口",
                         "  Lumenweaver 首页",
                         "  Rovoze 本机资源",
                         "  打开日志",
                         "  ---",
                         "  Minimize [Ctrl+M]",
                         "  Close Window [Ctrl+W]",
                     }));
    // Both values are JSON strings, which is why the quotes are part of the text: empty after Cut,
    // "menu probe" after Paste.
    EXPECT_EQ(edited, "\"\" | \"menu probe\"");
    EXPECT_EQ(chosen, std::vector<std::string>{});
    EXPECT_GT(bar_height, 10u);
    EXPECT_GT(bar_colours, 2u) << "the menu bar strip shows no text";
    EXPECT_GT(page_colours, 2u) << "the page shows nothing";
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0u, 1000u);
}

// What a panel learns of the tray over the session bus, and the click it sends.
struct PanelView {
    std::string title;
    std::vector<std::string> items;  // "<type or item> <label>" in menu order
    // Empty when the click was taken. Otherwise it holds the reason, and the title and items keep
    // whatever had been read by then.
    std::string failure;
};

// Reads the tray of the process `owner` as a panel does (its StatusNotifierItem and D-Bus menu) on a
// connection of its own, then clicks the item labelled `click`. Blocking: run it beside the loop.
PanelView read_and_click_tray(const std::string& address, const std::string& owner, const std::string& click) {
    PanelView view;
    GError* err = nullptr;
    // Opens a connection by address rather than taking the process's shared one, so the reader is
    // a separate peer on the bus. The message bus flag makes GLib register with the daemon, which
    // is needed before calls can be sent to a name.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    // Adds the text of a pending GLib error, clears it, and returns what has been read so far
    // along with the reason.
    auto failed = [&](std::string what) {
        view.failure = what + (err ? std::string(": ") + err->message : std::string());
        if (err) g_clear_error(&err);
        return view;
    };
    if (!bus) return failed("cannot reach the session bus");
    // Gives a reply that the caller must unref, or null with err set. GLib wants err empty when a
    // call starts, so every retry below clears it first. A reply of another type than reply_type
    // also counts as an error, and a call gives up after 10 seconds.
    auto call = [&](const std::string& path, const char* interface, const char* method, GVariant* args,
                    const char* reply_type) {
        return g_dbus_connection_call_sync(bus, owner.c_str(), path.c_str(), interface, method, args,
                                           G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &err);
    };
    // The indicator exports its item once its menu is set; a loaded machine may take a while.
    const std::string base = "/org/ayatana/NotificationItem";
    std::string item;
    // Up to 600 tries with 50 ms between them: about 30 seconds of waiting, plus the time the
    // calls themselves take.
    for (int i = 0; i < 600 && item.empty(); ++i) {
        if (GVariant* xml = call(base, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)")) {
            const gchar* text = nullptr;
            g_variant_get(xml, "(&s)", &text);
            if (GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, nullptr)) {
                // Child nodes are named relative to the path asked, so a first child "x" gives
                // "/org/ayatana/NotificationItem/x". The first child is taken as the tray item.
                if (node->nodes && node->nodes[0]) item = base + "/" + node->nodes[0]->path;
                g_dbus_node_info_unref(node);
            }
            // Released only after parsing, because the text points into this reply.
            g_variant_unref(xml);
        }
        g_clear_error(&err);
        if (item.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (item.empty()) return failed("no tray item on the bus");
    auto property = [&](const char* name) -> GVariant* {
        GVariant* got = call(item, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        if (!got) return nullptr;
        GVariant* value = nullptr;
        // The reply wraps the value in a variant. This takes a reference to the inner value, so it
        // outlives the reply released next and the caller has to unref it.
        g_variant_get(got, "(v)", &value);
        g_variant_unref(got);
        return value;
    };
    // The item's node may show before the item's own object answers: asked again until it does.
    GVariant* title = nullptr;
    GVariant* menu_path = nullptr;
    // A property that has answered is kept and just the missing one is asked again, so neither
    // reference is taken twice.
    for (int i = 0; i < 600 && (!title || !menu_path); ++i) {
        if (i > 0) {
            g_clear_error(&err);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!title) title = property("Title");
        // The title call may have failed, and the menu call below needs an empty err. An error
        // from that second call is left in place, so after the last try it can be part of the
        // failure text.
        g_clear_error(&err);
        if (!menu_path) menu_path = property("Menu");
    }
    if (!title || !menu_path) {
        // One of the two may have answered while the other never did, so whichever is held is
        // released before giving up.
        if (title) g_variant_unref(title);
        if (menu_path) g_variant_unref(menu_path);
        return failed("tray item without a title or menu");
    }
    // Both strings belong to their variants, so they are copied before the variants are released.
    view.title = g_variant_get_string(title, nullptr);
    const std::string menu = g_variant_get_string(menu_path, nullptr);
    g_variant_unref(title);
    g_variant_unref(menu_path);

    // The item may name its menu before the menu's object is on the bus: asked again until it answers.
    GVariant* layout = nullptr;
    for (int i = 0; i < 600 && !layout; ++i) {
        if (i > 0) {
            g_clear_error(&err);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Asks from the root, id 0, with depth -1 for all levels and an empty name list for all
        // properties.
        layout = call(menu, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    }
    if (!layout) return failed("no menu layout");
    // The reply is a revision number followed by the root item, and an item is its id, its
    // properties and its children. Hence child 1 of the reply, then child 2 of the root.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    // Stays empty until a label matches, so no id has to stand for "not found". With two equal
    // labels the later one would be clicked.
    std::optional<gint32> clicked;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // The array holds its items boxed in variants, so each is unwrapped before its id and
        // properties can be read.
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        // A missing key leaves the pointer null: an entry without a type is listed as "item", one
        // without a label gets an empty text. Type "separator" without a label would read
        // "separator " with the trailing space. The strings point into props and are copied before
        // it is released.
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "type", "&s", &type);
        const std::string text = label ? label : "";
        view.items.push_back(std::string(type ? type : "item") + " " + text);
        if (text == click) clicked = id;
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    // Checked after the whole menu is read, so the items are there to compare even when the wanted
    // label is not.
    if (!clicked) return failed("no item " + click);
    // The empty reply says just that the event was accepted. What the click did shows elsewhere,
    // in the window that the test waits for.
    GVariant* sent = call(menu, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", *clicked, "clicked", g_variant_new_int32(0), 0u), "()");
    if (!sent) return failed("the click was not taken");
    g_variant_unref(sent);
    g_object_unref(bus);
    return view;
}

// Two threads work together: the loop serves the tray while the reader asks for it over the bus
// and clicks. A good click opens the "sharing-setup" window, whose page load ends the loop with 0.
// Code 3 means the tray could not be installed, 4 that the reader failed.
TEST(GtkShellMenus, ThePanelReadsTheTrayOverTheBusAndItsClickOpensSharing) {
    test::DesktopSession session("lw-gtk-tray");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    // Started before the shell, so that the shell's session bus connection and the reader's own
    // meet on the same bus.
    test::PrivateSessionBus bus(session.home().path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    auto services = services_in(session.home().path());
    auto shell = test::make_gtk_shell(services);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    Desktop& desktop = *shell->desktop;
    const auto handle = shell->handle;

    PanelView panel;
    std::string failure, sharing_url;
    std::thread reader;
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != "sharing-setup") return;
        // The address is read here because the window still exists; after the exit below just the
        // stored copy is left for the expectations.
        sharing_url = d.window_url("sharing-setup").value_or("");
        d.exit(0);
    });
    int code = test::run_with_watchdog(desktop, [&](Desktop& d, RunEvent& ev) {
        if (ev.kind == RunEventKind::ExitRequested && !ev.exit_code) ev.prevent_exit = true;
        if (ev.kind != RunEventKind::Ready) return;
        if (auto tray = install_shell_tray(d, handle, services); !tray) {
            failure = tray.error().text;
            return d.exit(3);
        }
        // The process's shared session connection. The reader sends its calls to this unique name,
        // so the tray item has to be exported on this same connection. The name is copied before
        // the reference is dropped.
        GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        const std::string owner = own ? g_dbus_connection_get_unique_name(own) : "";
        if (own) g_object_unref(own);
        // The reader's calls block until this process answers them, so it needs a thread of its
        // own and the loop must stay free. The owner name is captured by copy because it is a
        // local of this callback, which returns while the thread still runs.
        reader = std::thread([&, owner] {
            panel = read_and_click_tray(bus.address(), owner, "本机资源…");
            // Ends the loop only on failure. After a taken click the reader leaves the exit to the
            // page load, which may come later than the reader's own end.
            if (!panel.failure.empty()) d.exit(4);
        });
    });
    // Must come before panel is read, since the reader writes it. The thread was never started if
    // the tray failed to install, hence the check.
    if (reader.joinable()) reader.join();
    EXPECT_EQ(code, 0) << failure << panel.failure;
    EXPECT_EQ(panel.failure, "");
    EXPECT_EQ(panel.title, "Lumenweaver · 本机资源");
    EXPECT_EQ(panel.items, (std::vector<std::string>{"item 本机资源…", "item 维护：退出 Rovoze 托盘…"}));
    // Shows that the click went the whole way, from the bus through the tray's menu to the page in
    // the Sharing window.
    EXPECT_EQ(sharing_url, "lwui://localhost/sharing.html");
}

}  // namespace
}  // namespace lwcore
