#pragma once
// The GTK desktop: one class per role around the shared window table (desktop_gtk_table.hpp), each
// defined in desktop_gtk_<role>.cpp, and the desktop that joins them (made and ended in
// desktop_gtk.cpp). Private to lwcore_platform_gtk.
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/desktop_gtk_table.hpp"
#include "platform/desktop_roles.hpp"

namespace lwcore::gtk_desktop {

// GLib's main loop, work posted to it as idle sources. Run on the thread that made the desktop.
class GtkEventLoop : public virtual EventLoop {
public:
    explicit GtkEventLoop(GtkWindowTable& table) : t_(table) {}
    int run(RunEventHandler handler) override;
    void post(std::function<void()> work) override;
    void exit(int code) override;
    bool on_loop_thread() const override;
    const std::shared_ptr<DesktopWork>& work() const override;

    // From now on posted work is dropped unrun, and so is the work still queued (which would
    // otherwise run in the process's next main loop, another desktop's).
    void close_loop();

protected:
    ~GtkEventLoop();

private:
    struct Queued;

    GtkWindowTable& t_;
    const std::thread::id loop_thread_ = std::this_thread::get_id();
    std::mutex mu_;  // closed_, queued_
    bool closed_ = false;
    // The idle source of each posted work not yet run.
    std::map<guint, Queued*> queued_;
};

// A toplevel with one webview each, and where its pages may go.
class GtkWindowHost : public virtual WindowHost {
public:
    explicit GtkWindowHost(GtkWindowTable& table) : t_(table) {}
    fdn::Result<void> create_window(const WindowOptions& options) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    std::optional<std::string> window_url(std::string_view label) const override;
    fdn::Result<void> set_window_title(std::string_view label, std::string_view title) override;
    bool is_window_visible(std::string_view label) const override;
    fdn::Result<void> navigate(std::string_view label, std::string_view url) override;
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void focus_window(std::string_view label) override;
    void close_window(std::string_view label) override;
    void set_window_event_handler(WindowEventHandler handler) override;

protected:
    ~GtkWindowHost() = default;

private:
    // True when the close was prevented.
    static bool close_requested(GtkWin& w);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer p);
    // The navigation step once it is known whether the page asked for the move itself (`pages_own`),
    // whether the shell did, and the user's action it was asked in: TRUE when the decision is taken,
    // FALSE for the engine's default (go ahead).
    static gboolean decide_navigation(GtkWin* w, WebKitPolicyDecision* decision, bool from_shell, bool pages_own,
                                      std::uint64_t user_action);
    static void on_title(WebKitWebView* view, GParamSpec*, gpointer p);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p);
    static gboolean on_focus(GtkWidget*, GdkEvent*, gpointer p);
    // Whose action a press is (desktop_gtk_presses.cpp).
    static gboolean on_user_press(GtkWidget*, GdkEvent* event, gpointer p);
    // Where a held key ends: its next press is a new action.
    static gboolean on_key_release(GtkWidget*, GdkEvent* event, gpointer p);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p);
    // Asks the top frame whether the user's press (at a point of the view, or a key where the focus
    // is) lands in a document of the page; the answer marks the action as the page's.
    static void ask_where_pressed(GtkWin& w, std::optional<std::pair<double, double>> at);
    // Keeps `decision`, the page's outside move on the user's action, until the top frame has answered
    // where the press before it landed: false when that is known already (or too many moves wait),
    // and the move is to be judged at once.
    static bool wait_for_press(GtkWin& w, WebKitPolicyDecision* decision);
    // Decides the moves that waited for where the user's press before them landed, once it is known.
    static void decide_waiting_moves(GtkWin& w);
    // Hands `uri` to the system browser for the user's action `action`, unless that action has
    // opened one already.
    static void open_for_action(GtkWin& w, const std::string& uri, std::uint64_t action);
    // The user's action of the click in the top document that the engine's load of `uri`, a link
    // that names nobody as its Referer, stands for: one the page's listeners are through with and did
    // not prevent, whose link went to `uri` as the click began or after them (taken; each stands for
    // one load). None when no such click is known: the window then holds the load, with the user's
    // action `user_action` it is asked in, for a click's final word, beside those it holds to other
    // addresses (desktop_gtk_link_clicks.cpp).
    static std::optional<std::uint64_t> take_link_click(GtkWin& w, const std::string& uri, std::uint64_t user_action);
    // What the top frame tells of click `n` in the top document through a link as it begins: the
    // link's address then, and whether it is a server-side image map's (desktop_gtk_link_clicks.cpp).
    static void link_click_begins(GtkWin& w, std::uint64_t n, std::optional<std::string> address, bool map);
    // What the top frame tells of click `n` once the page's listeners have had it, and again
    // (`settled`) as the click's task ends: prevented (it then stands for no load), or where its link
    // goes now. At the end the load the window holds to where the click, not prevented, goes opens.
    static void link_click_heard(GtkWin& w, std::uint64_t n, std::optional<std::string> address, bool prevented,
                                 bool settled);
    // A load the engine did not make: one of the page's own outside moves that the engine's block
    // stopped as a load of the top frame goes to the system browser.
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer p);
    // Puts the shell's script world into the top frame of a window's pages, as the window is made
    // (desktop_gtk_frames_world.cpp).
    static void watch_frames(WebKitUserContentManager* ucm, GtkWin* w);
    // Lets a load of another origin than the shown page's go ahead once the top frame has confined
    // the frames of every document of the page it reaches: the decision waits for that sweep. Always
    // TRUE (the decision is taken).
    static gboolean confine_then_use(GtkWin& w, WebKitPolicyDecision* decision);
    // What the shell's script world in the top frame reports: that the page holds a frame of another
    // origin.
    static void on_frames_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p);
    // A script's window.open: the same rule as a new-window link; no window is ever made.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer p);
    // A request for a new window that the user made, whichever frame asked.
    static void new_window_request(GtkWin& w, const std::string& uri);
    static void on_destroy(GtkWidget*, gpointer p);
    static void on_inspector_closed(WebKitWebInspector*, gpointer p);

    GtkWindowTable& t_;
};

// What the window API reads of a window and does to it, the screens and the pointer.
class GtkWindowControls : public virtual WindowControls {
public:
    explicit GtkWindowControls(GtkWindowTable& table) : t_(table) {}
    std::optional<std::string> window_title(std::string_view label) const override;
    std::optional<WindowState> window_state(std::string_view label) const override;
    void unminimize_window(std::string_view label) override;
    void window_command(std::string_view label, WindowCommand command) override;
    std::optional<bool> inspector_open(std::string_view label) const override;
    fdn::Result<void> start_dragging(std::string_view label) override;
    std::vector<MonitorInfo> monitors() const override;
    std::optional<Point> cursor_position() const override;

protected:
    ~GtkWindowControls() = default;

private:
    GtkWindowTable& t_;
};

// A tray icon that a page created; its picture is a file the indicator loads by name.
struct PageTray {
    AppIndicator* indicator = nullptr;
    std::optional<Image> icon;
    std::string icon_file;
    unsigned serial = 0;
};

// Menu bars, context menus, the shell's tray and the trays pages create (Ayatana indicators).
class GtkMenuHost : public virtual MenuHost {
public:
    explicit GtkMenuHost(GtkWindowTable& table) : t_(table) {}
    void set_menu_bar(std::vector<MenuItem> items) override;
    void set_window_menu(std::string_view label, std::optional<std::vector<MenuItem>> items) override;
    void popup_menu(std::string_view label, std::vector<MenuItem> items, std::optional<Point> at) override;
    fdn::Result<void> set_tray(std::string tooltip, std::vector<MenuItem> items) override;
    fdn::Result<void> put_tray(const TrayState& tray) override;
    void remove_tray(std::string_view id) override;
    fdn::Result<Image> decode_png(std::string_view bytes) const override;
    void set_menu_handler(MenuHandler handler) override;

protected:
    // Lets the trays go and removes the pictures of the pages' trays.
    ~GtkMenuHost();

private:
    struct MenuAction {
        std::function<void(const DesktopRoles&, const std::string&)> run;
        std::string window_label;
    };
    void rebuild_menubar(GtkWin& w);
    void fill_menu(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel,
                   const std::string& window_label);
    // The page's picture, or the shell's own when it gave none.
    fdn::Result<void> write_tray_picture(const std::optional<Image>& icon, const std::string& file);
    static void on_menu_item(GtkMenuItem* item, gpointer self);
    // What the platform's own menu items do, on the window whose menu bar held the item (none: the
    // window that has the focus).
    void run_platform_item(PredefinedItem kind, const std::string& menu_window);

    GtkWindowTable& t_;
    AppIndicator* tray_ = nullptr;
    std::map<std::string, PageTray, std::less<>> page_trays_;
    std::vector<MenuItem> menu_bar_;
    MenuHandler menu_handler_;
};

// Message dialogs and native pickers, run on the loop thread for callers on any thread.
class GtkDialogHost : public virtual DialogHost {
public:
    explicit GtkDialogHost(GtkWindowTable& table) : t_(table) {}
    std::optional<std::size_t> message_dialog(const MessageDialogOptions& options) override;
    std::optional<std::vector<std::string>> pick(const PickerOptions& options) override;

protected:
    ~GtkDialogHost() = default;

private:
    // Runs `work` on the loop thread and waits for its result; no answer (T{}) when the loop drops
    // the work unrun (it has ended).
    template <class T>
    T on_loop(std::function<T()> work) {
        if (t_.desktop.on_loop_thread()) return work();
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        // The work holds the only reference: dropped unrun, it breaks the promise and the wait ends.
        t_.desktop.post([promise = std::move(promise), work = std::move(work)] { promise->set_value(work()); });
        T answer = [&future]() -> T {
            try {
                return future.get();
            } catch (const std::future_error&) {
                return T{};
            }
        }();
        pause_after_loop_call();
        return answer;
    }

    GtkWindowTable& t_;
};

// The webview's script message channel for page calls and their replies, desktop events and scripts
// sent to pages, and snapshots.
class GtkPageBridge : public virtual PageBridge {
public:
    explicit GtkPageBridge(GtkWindowTable& table) : t_(table) {}
    void set_page_call_handler(PageCallHandler handler) override;
    void emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> label) override;
    void evaluate(std::string_view label, std::string_view function_body, ScriptResult done) override;
    void snapshot_png(std::string_view label, std::string path, std::function<void(fdn::Result<void>)> done) override;

    // Opens the channel for the page calls of a window on its content manager, as the window is made.
    static void connect_page_calls(WebKitUserContentManager* ucm, GtkWin* w);

protected:
    ~GtkPageBridge() = default;

private:
    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer p);

    GtkWindowTable& t_;
};

// xdg-open for URLs and paths, the file manager's D-Bus interface for revealing a path.
class GtkSystemOpener : public virtual SystemOpener {
public:
    // The system's opener starts with `environment` (NAME=value entries).
    explicit GtkSystemOpener(std::vector<std::string> environment) : environment_(std::move(environment)) {}
    fdn::Result<void> open_url(std::string_view url) override;
    fdn::Result<void> open_path(std::string_view path, bool reveal) override;

protected:
    ~GtkSystemOpener() = default;

private:
    const std::vector<std::string> environment_;
};

// The table comes first among the desktop's bases: it is made before the roles that share it and
// ends after them.
struct GtkTableHolder {
    GtkWindowTable table;
};

// The roles joined into one desktop: each role's members come from its class.
class GtkDesktop final : private GtkTableHolder,
                         public Desktop,
                         public GtkEventLoop,
                         public GtkWindowHost,
                         public GtkWindowControls,
                         public GtkMenuHost,
                         public GtkDialogHost,
                         public GtkPageBridge,
                         public GtkSystemOpener {
public:
    GtkDesktop(std::shared_ptr<const DesktopContent> content, const std::optional<WebStorageFolders>& storage);
    // The work that may reach the desktop from other threads ends first, then the windows, then the
    // trays, then the table.
    ~GtkDesktop() override;
};

}  // namespace lwcore::gtk_desktop
