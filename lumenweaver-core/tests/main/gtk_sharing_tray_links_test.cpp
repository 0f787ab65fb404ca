// The real desktop under a private X server: a tray link clicked in a Sharing window shows the file
// picker whoever opened that window: the Home menu, a page command from Home (open_pack "team",
// add_workspace_folder, fulfill_tray_intents) or the gateway start from the setup view.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "desktop_helpers/window_helpers.hpp"
#include "main/shell_menus.hpp"
#include "session_broker/session_contract.hpp"
#include "session_broker/session_store.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_worker_program.hpp"
#include "gtk_widgets.hpp"
#include "support/gtk_shell.hpp"
#include "support/session_bus.hpp"
#include "support/shell_sandbox.hpp"
#include "support/xvfb.hpp"

namespace lwcore {
namespace {

using namespace std::chrono_literals;

// What the loop thread saw, for the thread that drives the test to wait on: page loads by window,
// and every dialog and picker, which it answers with Cancel.
class Seen {
public:
    void loaded(const std::string& label) {
        std::lock_guard lock(mutex_);
        ++loads_[label];
        changed_.notify_all();
    }
    void dialog(std::string line) {
        std::lock_guard lock(mutex_);
        dialogs_.push_back(std::move(line));
        changed_.notify_all();
    }
    std::size_t loads(const std::string& label) {
        std::lock_guard lock(mutex_);
        return loads_[label];
    }
    std::vector<std::string> dialogs() {
        std::lock_guard lock(mutex_);
        return dialogs_;
    }
    // Bounded, for a hung shell only.
    bool wait(const std::function<bool()>& ready, std::chrono::seconds bound = 120s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            lock.unlock();
            const bool now = ready();
            lock.lock();
            return now;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::size_t> loads_;
    std::vector<std::string> dialogs_;
};

// Loop thread, every 100 ms, also inside a dialog's own loop: records each shown dialog once, as
// "picker <title>" or "dialog <title>", and cancels it.
gboolean cancel_dialogs(gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    GList* all = gtk_window_list_toplevels();
    for (GList* t = all; t; t = t->next) {
        if (!GTK_IS_DIALOG(t->data) || !gtk_widget_get_visible(GTK_WIDGET(t->data))) continue;
        if (g_object_get_data(G_OBJECT(t->data), "lw-cancelled")) continue;
        g_object_set_data(G_OBJECT(t->data), "lw-cancelled", t->data);
        const gchar* title = gtk_window_get_title(GTK_WINDOW(t->data));
        seen->dialog(std::string(GTK_IS_FILE_CHOOSER(t->data) ? "picker " : "dialog ") + (title ? title : ""));
        gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_CANCEL);
    }
    g_list_free(all);
    return G_SOURCE_CONTINUE;
}

using test::find_widget;

// The item `label` of the submenu `submenu` of Home's menu bar.
GtkWidget* home_menu_item(const std::string& submenu, const std::string& label) {
    auto item_labelled = [](const std::string& text) {
        return [text](GtkWidget* w) { return GTK_IS_MENU_ITEM(w) && gtk_menu_item_get_label(GTK_MENU_ITEM(w)) == text; };
    };
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* t = all; t && !found; t = t->next) {
        if (!GTK_IS_WINDOW(t->data) || g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), "Lumenweaver") != 0) continue;
        GtkWidget* top = find_widget(GTK_WIDGET(t->data), item_labelled(submenu));
        GtkWidget* menu = top ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)) : nullptr;
        if (menu) found = find_widget(menu, item_labelled(label));
    }
    g_list_free(all);
    return found;
}

// The thread that drives the running desktop: posts work to the loop and waits for what it gives.
class Driver {
public:
    Driver(Desktop& desktop, Seen& seen) : desktop_(desktop), seen_(seen) {}

    // Runs `work` on the loop; false when it did not run within the bound (a hung shell), and then
    // it must hold nothing of the caller's.
    bool on_loop(std::function<void(Desktop&)> work) {
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        desktop_.post([&desktop = desktop_, work = std::move(work), done] {
            work(desktop);
            done->set_value();
        });
        if (ended.wait_for(120s) != std::future_status::ready) return false;
        try {
            ended.get();
            return true;
        } catch (const std::future_error&) {
            return false;  // dropped unrun: the loop has ended
        }
    }
    // The JSON of what the async function body gave in the window's page, or "error <text>".
    std::string evaluate(const std::string& label, const std::string& body) {
        auto answer = std::make_shared<std::promise<std::string>>();
        auto answered = answer->get_future();
        on_loop([label, body, answer](Desktop& d) {
            d.evaluate(label, body, [answer](fdn::Result<std::string> r) {
                answer->set_value(r ? *r : "error " + r.error().text);
            });
        });
        if (answered.wait_for(120s) != std::future_status::ready) return "no answer";
        try {
            return answered.get();
        } catch (const std::future_error&) {
            return "no answer";
        }
    }
    // A page command called from the window's page, as its script calls it: its reply, or its error.
    std::string invoke(const std::string& label, const std::string& command) {
        return evaluate(label, "return await window.__LUMENWEAVER__.core.invoke('" + command +
                                   "', {}).catch(e => ({ error: String(e) }));");
    }
    bool loaded_since(const std::string& label, std::size_t before) {
        return seen_.wait([&] { return seen_.loads(label) > before; });
    }
    // Runs `open`, then waits until the window `label` has loaded a page since.
    bool open_and_load(const std::function<void()>& open, const std::string& label) {
        const std::size_t before = seen_.loads(label);
        open();
        return loaded_since(label, before);
    }
    // Both Sharing windows closed, as the user closes them.
    void close_sharing() {
        const std::vector<std::string> labels = {std::string(kSharingLabel), std::string(kSharingSetupLabel)};
        (void)on_loop([labels](Desktop& d) {
            for (const auto& label : labels)
                if (d.has_window(label)) d.close_window(label);
        });
        for (int i = 0; i < 2400; ++i) {
            auto open = std::make_shared<std::atomic<bool>>(true);
            if (!on_loop([labels, open](Desktop& d) { *open = d.has_window(labels[0]) || d.has_window(labels[1]); }))
                return;
            if (!*open) return;
            std::this_thread::sleep_for(50ms);
        }
    }
    // Chooses Home's menu item.
    void choose(const std::string& submenu, const std::string& label) {
        (void)on_loop([submenu, label](Desktop&) {
            if (GtkWidget* item = home_menu_item(submenu, label)) gtk_menu_item_activate(GTK_MENU_ITEM(item));
        });
    }

private:
    Desktop& desktop_;
    Seen& seen_;
};

// Keeps the process alive when the private session bus ends: the toolkit's settings, which the file
// chooser reads, hold a connection to it that would otherwise end the process with it.
struct BusEndIsNoExit {
    ~BusEndIsNoExit() {
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
    }
};

// A click on a link in the page, as the user clicks it.
std::string click_script(const std::string& link) {
    return "const a = document.createElement('a'); a.href = '" + link +
           "'; document.body.append(a); a.click(); a.remove(); return true;";
}

TEST(GtkSharingTrayLinks, ATrayLinkShowsThePickerInASharingWindowWhoeverOpenedIt) {
    test::DesktopSession session("lw-gtk-tray-links");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    // The file chooser would otherwise start a bus of its own that outlives the test.
    test::PrivateSessionBus bus(session.home().path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    const BusEndIsNoExit bus_end;
    const fdn::test::TempDir& home = session.home();

    // The desktop signed in as the account that owns the worker home, and the worker's program as the
    // launcher, for the gateway start.
    test::write_file(home / "worker" / "config.json", R"({"session":"devtok","platformAccountId":"acct-1"})");
    test::FakeWorkerProgram worker(home / "worker-records");
    worker.install_at(home / ".rovoze" / "bin" / "rovoze");
    worker.behave({.out = "gateway up"});
    test::FakeIdentity identity;
    auto broker = std::make_shared<SessionBrokerHandle>();
    broker->identity_origin = identity.origin();
    broker->store = open_session_store(home / "broker");
    const StoredSession signed_in{std::string(kSessionSchema), test::fake_session_token(), identity.origin(), "acct-1",
                                  std::nullopt, "Ada", std::nullopt, std::nullopt, std::string(kSessionAudience)};
    ASSERT_TRUE(store_session_locked(*broker->store, signed_in));
    // No panel ticket until the gateway start: every Sharing open shows the setup view until then.
    test::FakeGateway gateway("devtok");
    gateway.serve_panel();

    auto inst = test::development_installation(home.path());
    const auto env = platform::Environment::of({{"HOME", home.path().string()},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"ROVOZE_WORKER_HOME", (home / "worker").string()},
                                                {"ROVOZE_GATEWAY_PORT", std::to_string(gateway.port())}});
    auto services = test::shell_services_over(inst, env);
    services->session_broker = broker;
    auto shell = test::make_gtk_shell(services);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    Desktop& desktop = *shell->desktop;
    const auto handle = shell->handle;

    const std::string setup(kSharingSetupLabel), live(kSharingLabel);
    struct Case {
        std::string opener;
        std::string window;  // the Sharing window it opens
        // Opens it; what the opener answered.
        std::function<std::string(Driver&)> open;
    };
    const Case cases[] = {
        {"menu", setup,
         [](Driver& d) {
             d.choose("窗口", "Rovoze 本机资源");
             return std::string("chosen");
         }},
        {"open_pack team", setup,
         [](Driver& d) {
             return d.evaluate("home", "return await window.__LUMENWEAVER__.core.invoke('open_pack', {id: 'team'});");
         }},
        {"add_workspace_folder", setup, [](Driver& d) { return d.invoke("home", "add_workspace_folder"); }},
        {"fulfill_tray_intents", setup,
         [&](Driver& d) {
             test::write_file(home / ".rovoze" / "tray-pending.json", R"({"action":"add-workspace"})");
             return d.invoke("home", "fulfill_tray_intents");
         }},
        // The setup view is on the packaged page when the gateway comes up, and the gateway then gives
        // the live panel its ticket.
        {"start_local_gateway", live,
         [&](Driver& d) {
             if (!d.open_and_load([&] { d.choose("窗口", "Rovoze 本机资源"); }, setup)) return std::string("no setup view");
             gateway.answer("/api/local/panel-ticket", {200, R"({"ticket":"pnl_Ab1","panelPath":"/panel?ticket=pnl_Ab1"})"});
             return d.invoke(setup, "start_local_gateway");
         }},
    };

    Seen seen;
    std::vector<std::string> shown;
    std::string failure;
    std::thread driving;
    guint answering = 0;
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        if (ev.kind == WindowEventKind::PageLoaded) seen.loaded(ev.label);
    });
    int code = test::run_with_watchdog(
        desktop,
        [&](Desktop& d, RunEvent& ev) {
            if (ev.kind == RunEventKind::ExitRequested && !ev.exit_code) ev.prevent_exit = true;
            if (ev.kind != RunEventKind::Ready) return;
            answering = g_timeout_add(100, cancel_dialogs, &seen);
            install_shell_menu_bar(d, handle, services);
            open_home(*handle);
            driving = std::thread([&] {
                Driver driver(d, seen);
                if (!driver.loaded_since("home", 0)) failure = "Home did not load";
                for (const Case& c : cases) {
                    if (!failure.empty()) break;
                    driver.close_sharing();
                    std::string answer;
                    if (!driver.open_and_load([&] { answer = c.open(driver); }, c.window)) {
                        shown.push_back(c.opener + ": " + answer + " | no " + c.window + " window");
                        continue;
                    }
                    const std::size_t before = seen.dialogs().size();
                    (void)driver.evaluate(c.window, click_script("lumenweaver://tray?action=open-file"));
                    // Nothing shown within the bound is the fault this guards against.
                    (void)seen.wait([&] { return seen.dialogs().size() > before; }, 30s);
                    std::string line = c.opener + ": " + answer + " |";
                    const auto dialogs = seen.dialogs();
                    for (std::size_t i = before; i < dialogs.size(); ++i) line += " " + dialogs[i];
                    shown.push_back(line);
                }
                d.exit(0);
            });
        },
        std::chrono::seconds(600));
    if (driving.joinable()) driving.join();
    if (answering != 0) g_source_remove(answering);
    (void)services->pool->wait_drained(std::chrono::milliseconds(30'000));
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "menu: chosen | picker Open file",
                         R"(open_pack team: {"ok":true,"window":"sharing"} | picker Open file)",
                         R"(add_workspace_folder: {"canceled":true,"ok":false} | picker Open file)",
                         R"(fulfill_tray_intents: {"canceled":true,"ok":false} | picker Open file)",
                         R"(start_local_gateway: {"ok":true,"exitCode":0,"stdout":"gateway up","stderr":""} | picker Open file)",
                     }));
}

}  // namespace
}  // namespace lwcore
