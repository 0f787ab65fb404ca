#pragma once
// The GTK desktop's class and the records it keeps, shared by its files: desktop_gtk.cpp makes and
// ends it, and desktop_gtk_<role>.cpp holds each role's members. Private to lwcore_platform_gtk: the
// only header besides those files that includes the toolkit's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/desktop_gtk.hpp"

namespace lwcore::gtk_desktop {

class GtkDesktop;

struct GtkWin {
    GtkDesktop* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accel = nullptr;
    WebKitWebView* view = nullptr;
    std::string committed_uri;
    // A menu bar of the window's own in place of the application's.
    std::optional<std::vector<MenuItem>> own_menu;
    GtkWidget* popup = nullptr;
    bool devtools_open = false;
    NewWindowHandler on_new_window;
    NavigationHandler on_navigation;
    // The address the shell itself is loading (the first page, navigate()): its navigation is not the
    // page's, so the navigation handler is not asked about it.
    std::optional<std::string> shell_load;
    // The shell gave the window its title: the page's own title no longer replaces it.
    bool title_fixed = false;
};

// A tray icon that a page created; its picture is a file the indicator loads by name.
struct PageTray {
    AppIndicator* indicator = nullptr;
    std::optional<Image> icon;
    std::string icon_file;
    unsigned serial = 0;
};

class GtkDesktop final : public Desktop {
public:
    GtkDesktop(std::shared_ptr<const DesktopContent> content, const std::optional<WebStorageFolders>& storage);
    ~GtkDesktop() override;

    // The event loop (desktop_gtk_event_loop.cpp).
    int run(RunEventHandler handler) override;
    void post(std::function<void()> work) override;
    void exit(int code) override;
    bool on_loop_thread() const override;

    // The windows (desktop_gtk_window_host.cpp).
    fdn::Result<void> create_window(const WindowOptions& options) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    std::optional<std::string> window_url(std::string_view label) const override;
    std::optional<std::string> window_title(std::string_view label) const override;
    fdn::Result<void> set_window_title(std::string_view label, std::string_view title) override;
    bool is_window_visible(std::string_view label) const override;
    fdn::Result<void> navigate(std::string_view label, std::string_view url) override;
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void focus_window(std::string_view label) override;
    void unminimize_window(std::string_view label) override;
    void close_window(std::string_view label) override;
    std::optional<WindowState> window_state(std::string_view label) const override;
    void window_command(std::string_view label, WindowCommand command) override;
    std::optional<bool> inspector_open(std::string_view label) const override;
    fdn::Result<void> start_dragging(std::string_view label) override;
    std::vector<MonitorInfo> monitors() const override;
    std::optional<Point> cursor_position() const override;
    void set_window_event_handler(WindowEventHandler handler) override;

    // The menus and trays (desktop_gtk_menu_host.cpp).
    void set_menu_bar(std::vector<MenuItem> items) override;
    void set_window_menu(std::string_view label, std::optional<std::vector<MenuItem>> items) override;
    void popup_menu(std::string_view label, std::vector<MenuItem> items, std::optional<Point> at) override;
    fdn::Result<void> set_tray(std::string tooltip, std::vector<MenuItem> items) override;
    fdn::Result<void> put_tray(const TrayState& tray) override;
    void remove_tray(std::string_view id) override;
    fdn::Result<Image> decode_png(std::string_view bytes) const override;
    void set_menu_handler(MenuHandler handler) override;

    // The dialogs and pickers (desktop_gtk_dialog_host.cpp).
    std::optional<std::size_t> message_dialog(const MessageDialogOptions& options) override;
    std::optional<std::vector<std::string>> pick(const PickerOptions& options) override;

    // The page bridge (desktop_gtk_page_bridge.cpp).
    void set_page_call_handler(PageCallHandler handler) override;
    void emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> label) override;
    void evaluate(std::string_view label, std::string_view function_body, ScriptResult done) override;
    void snapshot_png(std::string_view label, std::string path, std::function<void(fdn::Result<void>)> done) override;

    // The system opener (desktop_gtk_system_opener.cpp).
    fdn::Result<void> open_url(std::string_view url) override;
    fdn::Result<void> open_path(std::string_view path, bool reveal) override;

private:
    // The event loop.
    void request_exit(std::optional<int> code);
    // Runs `work` on the loop thread and waits for its result.
    template <class T>
    T on_loop(std::function<T()> work) {
        if (std::this_thread::get_id() == loop_thread_) return work();
        std::promise<T> promise;
        auto future = promise.get_future();
        post([&] { promise.set_value(work()); });
        return future.get();
    }

    // The windows.
    GtkWin* find(std::string_view label) const;
    // True when the close was prevented.
    bool close_requested(GtkWin& w);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer p);
    static void on_title(WebKitWebView* view, GParamSpec*, gpointer p);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p);
    static gboolean on_focus(GtkWidget*, GdkEvent*, gpointer p);
    static void on_destroy(GtkWidget*, gpointer p);
    static void on_inspector_closed(WebKitWebInspector*, gpointer p);

    // The menus and trays.
    struct MenuAction {
        std::function<void(Desktop&, const std::string&)> run;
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

    // The page bridge: the webview's channel for the page's calls, on a window's content manager.
    static void connect_page_calls(WebKitUserContentManager* ucm, GtkWin* w);
    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer p);

    std::shared_ptr<const DesktopContent> content_;
    WebKitWebContext* web_ = nullptr;
    std::thread::id loop_thread_;
    GMainLoop* loop_ = nullptr;
    GdkPixbuf* icon_ = nullptr;
    AppIndicator* tray_ = nullptr;
    std::map<std::string, PageTray, std::less<>> page_trays_;
    std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> windows_;
    std::vector<MenuItem> menu_bar_;
    RunEventHandler run_handler_;
    WindowEventHandler window_handler_;
    MenuHandler menu_handler_;
    PageCallHandler page_call_handler_;
    bool exiting_ = false;
    int exit_code_ = 0;
    // The loop has returned: posted work is dropped unrun.
    std::atomic<bool> loop_ended_{false};
};

}  // namespace lwcore::gtk_desktop
