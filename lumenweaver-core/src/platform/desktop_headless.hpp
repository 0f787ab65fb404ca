#pragma once
// The headless desktop: the same windows, run events and page-call road as the real one, without a
// display. Pages are not rendered; a test plays the page's part through page_invoke() and the user's
// part through close_window(), exit() and the scripted dialog and picker answers. It is one class per
// role around a shared window table (desktop_headless_table.hpp), each defined in
// desktop_headless_<role>.cpp with the stand-ins for the page and the user that act on that role;
// the desktop that joins them, and its control lines, in desktop_headless.cpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/desktop_headless_table.hpp"
#include "platform/desktop_roles.hpp"

namespace lwcore {

// A queue of work on the thread that runs the loop.
class HeadlessEventLoop : public virtual EventLoop {
public:
    explicit HeadlessEventLoop(HeadlessWindowTable& table) : t_(table) {}
    int run(RunEventHandler handler) override;
    void post(std::function<void()> work) override;
    void exit(int code) override;
    bool on_loop_thread() const override;
    const std::shared_ptr<DesktopWork>& work() const override;

    // From now on posted work is dropped unrun, and so is the work still queued.
    void close_loop();

protected:
    ~HeadlessEventLoop() { close_loop(); }

private:
    HeadlessWindowTable& t_;
    std::mutex mu_;  // queue_, closed_
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    // The loop has returned: posted work is dropped unrun.
    bool closed_ = false;
    // The thread that made the desktop, then the one that runs it.
    std::atomic<std::thread::id> loop_thread_{std::this_thread::get_id()};
};

// Records of what a window would show, each change a log line.
class HeadlessWindowHost : public virtual WindowHost {
public:
    explicit HeadlessWindowHost(HeadlessWindowTable& table) : t_(table) {}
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

    // The page shown in `label` asks for a new window, as a link with a new-window target would: the
    // window's handler decides, or the default (web addresses to the system browser). No window is
    // ever created (loop thread).
    void request_new_window(std::string_view label, const std::string& url);
    // The page shown in `label` navigates its window to `url`, as a followed link would: the window's
    // navigation handler is asked first ("navigation-cancelled <label> <url>" when it says no), then
    // the rule of shell windows ("navigation-refused <label> <url>", a web address going to the system
    // browser); what passes both is "navigated <label> <url>" (loop thread).
    void page_navigate(std::string_view label, const std::string& url);

protected:
    ~HeadlessWindowHost() = default;

private:
    void destroy_window(const std::string& label);

    HeadlessWindowTable& t_;
    WindowEventHandler window_handler_;
};

// What the window API reads and does, on the records; one screen at the origin, no pointer.
class HeadlessWindowControls : public virtual WindowControls {
public:
    explicit HeadlessWindowControls(HeadlessWindowTable& table) : t_(table) {}
    std::optional<std::string> window_title(std::string_view label) const override;
    std::optional<WindowState> window_state(std::string_view label) const override;
    void unminimize_window(std::string_view label) override;
    void window_command(std::string_view label, WindowCommand command) override;
    std::optional<bool> inspector_open(std::string_view label) const override;
    fdn::Result<void> start_dragging(std::string_view label) override;
    std::vector<MonitorInfo> monitors() const override;
    std::optional<Point> cursor_position() const override;

protected:
    ~HeadlessWindowControls() = default;

private:
    HeadlessWindowTable& t_;
};

// Menus and trays kept as given, chosen by id as a click would.
class HeadlessMenuHost : public virtual MenuHost {
public:
    explicit HeadlessMenuHost(HeadlessWindowTable& table) : t_(table) {}
    void set_menu_bar(std::vector<MenuItem> items) override;
    void set_window_menu(std::string_view label, std::optional<std::vector<MenuItem>> items) override;
    void popup_menu(std::string_view label, std::vector<MenuItem> items, std::optional<Point> at) override;
    fdn::Result<void> set_tray(std::string tooltip, std::vector<MenuItem> items) override;
    fdn::Result<void> put_tray(const TrayState& tray) override;
    void remove_tray(std::string_view id) override;
    fdn::Result<Image> decode_png(std::string_view bytes) const override;
    void set_menu_handler(MenuHandler handler) override;

    // Chooses a menu, tray or context-menu item, as a click would (loop thread). "predefined:<name>"
    // chooses the platform item of that name (predefined_item_name), which is recorded as
    // "predefined <name> <window>" and reaches no handler.
    void activate_menu_item(const std::string& id);
    // The application menu bar and the shell's tray menu, one line per item in menu order, between
    // "menus-begin" and "menus-end" (loop thread): "menu-bar <path> <kind> ..." with the path of
    // 1-based positions ("1.3"), then "tray-tooltip <text>" and "tray-menu <path> <kind> ...". <kind>
    // is "submenu <label>", "separator", "predefined <name>", or "item"/"check" followed by the id,
    // the accelerator as this platform shows it ("Ctrl+Q"; "-" for none) and the label; a disabled
    // item or submenu has "-off" after its kind.
    void print_menus();

protected:
    ~HeadlessMenuHost() = default;

private:
    HeadlessWindowTable& t_;
    std::vector<MenuItem> menu_bar_, tray_menu_;
    std::string tray_tooltip_;
    std::map<std::string, TrayState, std::less<>> page_trays_;
    // The context menu shown last, and its window.
    std::vector<MenuItem> popup_;
    std::string popup_label_;
    MenuHandler menu_handler_;
};

// The scripted answers, in order.
class HeadlessDialogHost : public virtual DialogHost {
public:
    explicit HeadlessDialogHost(HeadlessWindowTable& table) : t_(table) {}
    std::optional<std::size_t> message_dialog(const MessageDialogOptions& options) override;
    std::optional<std::vector<std::string>> pick(const PickerOptions& options) override;

    // Queues the user's answer to a later picker, as "pick-answer" does (any thread).
    void add_picker_answer(std::optional<std::vector<std::string>> answer);

protected:
    ~HeadlessDialogHost() = default;

private:
    HeadlessWindowTable& t_;
};

// Calls a test makes for a page, events kept in order, no scripts.
class HeadlessPageBridge : public virtual PageBridge {
public:
    explicit HeadlessPageBridge(HeadlessWindowTable& table) : t_(table) {}
    void set_page_call_handler(PageCallHandler handler) override;
    void emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> label) override;
    void evaluate(std::string_view label, std::string_view function_body, ScriptResult done) override;
    void snapshot_png(std::string_view label, std::string path, std::function<void(fdn::Result<void>)> done) override;

    // A call made by the top frame's own page shown in `label`, the only caller the channel hears
    // (loop thread); `bytes`: the page sent raw bytes.
    void page_invoke(std::string_view label, std::string command, std::string args_json, PageReply reply,
                     bool bytes = false);
    // Events sent to pages, in order, as "event <label> <name> <payload>" lines (loop thread).
    const std::vector<std::string>& emitted() const { return emitted_; }

protected:
    ~HeadlessPageBridge() = default;

private:
    HeadlessWindowTable& t_;
    PageCallHandler page_call_handler_;
    std::vector<std::string> emitted_;
};

// A log line in place of the system's handler.
class HeadlessSystemOpener : public virtual SystemOpener {
public:
    explicit HeadlessSystemOpener(HeadlessWindowTable& table) : t_(table) {}
    fdn::Result<void> open_url(std::string_view url) override;
    fdn::Result<void> open_path(std::string_view path, bool reveal) override;

    // From now on opening a URL fails with this text; none makes it succeed again (any thread).
    void set_opener_failure(std::optional<std::string> text);

protected:
    ~HeadlessSystemOpener() = default;

private:
    HeadlessWindowTable& t_;
};

// The table comes first among the desktop's bases: it is made before the roles that share it and
// ends after them.
struct HeadlessTableHolder {
    HeadlessWindowTable table;
};

// The roles joined into one desktop: each role's members come from its class.
class HeadlessDesktop final : private HeadlessTableHolder,
                              public Desktop,
                              public HeadlessEventLoop,
                              public HeadlessWindowHost,
                              public HeadlessWindowControls,
                              public HeadlessMenuHost,
                              public HeadlessDialogHost,
                              public HeadlessPageBridge,
                              public HeadlessSystemOpener {
public:
    HeadlessDesktop(std::shared_ptr<const DesktopContent> content, HeadlessScript script);
    ~HeadlessDesktop() override;

    // Reads control lines from `fd` on a thread of its own ("close <label>", "exit <code>",
    // "invoke <label> <command> <json>", "menu <id>", "menus", "windows", "dialog-answer <n|none>",
    // "pick-answer <path|none>", "new-window <label> <url>", "page-navigate <label> <url>",
    // "opener-fail <text|none>") and acts on them on the loop thread. End of input changes nothing.
    // `applied`, when given, hears each line on the loop thread once the desktop has acted on it, so
    // that whoever sent it knows a scripted answer is in place before it acts by other ways.
    // `read_delay` holds back every read, as a busy machine may run this thread late.
    void attach_control(int fd, std::function<void(const std::string& line)> applied = {},
                        std::chrono::milliseconds read_delay = {});

private:
    void control_line(const std::string& line);

    std::thread control_;
};

}  // namespace lwcore
