#pragma once
// The desktop layer: windows with one webview each, the local page origin, the page-side command
// bridge and desktop events, menus, the tray, dialogs, pickers, opening URLs and paths, and the
// event loop with its run events. Two implementations: GTK 3 + WebKitGTK + Ayatana AppIndicator
// (platform/desktop_gtk.hpp, a library of its own), and a headless one for tests. Only the GTK
// sources include toolkit headers.
//
// Threads: run() owns the calling thread as the event loop. post(), exit() and open_url() may be
// called from any thread; every other member is called on the loop thread, except message_dialog()
// and pick(), which block their caller and may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "platform/local_origin.hpp"

namespace lwcore {

// What the shell hands its desktop: the pages served at the local page origin, the scripts every
// page runs before its own code, the icons and the application identifier (the tray's id).
struct DesktopContent {
    std::string identifier;
    // The page of a key at the local page origin; none for a key that is not served.
    std::function<std::optional<fdn::Result<ServedPage>>(std::string_view key)> serve_page;
    std::vector<std::string> page_scripts;
    std::vector<std::uint8_t> window_icon_rgba;  // 16 x 16, rows top to bottom
    std::vector<std::uint8_t> icon_png;          // the picture windows and the tray show
};

class Desktop;

// A page's request for a new window (a link with a new-window target, a script's window.open). The
// desktop never creates a window for it; the handler decides what else happens. Without one, web
// addresses go to the system browser and anything else is dropped.
using NewWindowHandler = std::function<void(Desktop&, const std::string& window_label, const std::string& url)>;

struct WindowOptions {
    std::string label;
    std::string url;  // a local page URL or a loopback http URL
    std::string title = "Lumenweaver";
    int width = 1100;
    int height = 760;
    // The smallest inner size the user may give the window, in logical pixels; 0 leaves it free.
    int min_width = 0;
    int min_height = 0;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    // Run in the top frame of every page the window loads, at document start, after the shell's own
    // page scripts and before the page's.
    std::vector<std::string> scripts;
    NewWindowHandler on_new_window;
};

struct MenuItem {
    enum class Kind { Action, Check, Separator, Submenu };
    Kind kind = Kind::Action;
    std::string id;
    std::string text;
    // "CmdOrCtrl+Shift+O" style: modifiers CmdOrCtrl/Ctrl/Control, Shift, Alt, Super, then one key.
    std::string accelerator;
    bool enabled = true;
    bool checked = false;
    std::vector<MenuItem> items;
    // When set, choosing the item runs this instead of the desktop's menu handler (items that pages
    // build never reach the shell's own menu actions). The label is the window whose menu bar or
    // context menu held the item; empty for the tray.
    std::function<void(Desktop&, const std::string& window_label)> on_activate;

    static MenuItem action(std::string id, std::string text, std::string accelerator = {});
    static MenuItem separator();
    static MenuItem submenu(std::string text, std::vector<MenuItem> items);
};

struct MessageDialogOptions {
    enum class Kind { Info, Warning, Error };
    std::string title;
    std::string message;
    Kind kind = Kind::Info;
    std::vector<std::string> buttons;  // empty: one "OK" button
};

struct PickerOptions {
    std::string title;
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> start_folder;
};

struct Point {
    int x = 0, y = 0;
};

struct Size {
    int width = 0, height = 0;
};

struct Rect {
    Point position;
    Size size;
};

// What the page-side window API reads of a window. Positions are on the virtual screen; positions
// and sizes are in physical pixels (logical pixels times the scale factor).
struct WindowState {
    std::string title;
    Rect inner;    // the client area
    Rect outer;    // with the frame the window manager draws
    Rect webview;  // the page's view; its position is relative to the client area
    double scale_factor = 1.0;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool enabled = true;
    bool always_on_top = false;
    std::string theme;  // "light" or "dark"
};

struct MonitorInfo {
    std::string name;  // empty when the system names none
    Rect area;         // physical pixels
    Rect work_area;    // without panels and docks
    double scale_factor = 1.0;
    bool primary = false;
};

// A picture as 8-bit RGBA pixels, rows top to bottom. `rgba` is empty when only the size is known.
struct Image {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// What the window API and the predefined menu items do to a window.
enum class WindowCommand { Minimize, ToggleMaximize, ToggleFullscreen, ToggleDevtools, Undo, Redo, Cut, Copy, Paste, SelectAll };

// A tray icon that pages create at run time, beside the shell's own.
struct TrayState {
    std::string id;
    std::optional<Image> icon;  // none: the shell's picture
    std::string tooltip;
    std::string title;  // text beside the icon, where the panel shows one
    bool visible = true;
    std::vector<MenuItem> menu;
};

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    // Exit requested: absent when the last window was closed, present for an explicit exit.
    std::optional<int> exit_code;
    // Exit requested: the handler sets this to keep the loop running.
    bool prevent_exit = false;
};

// PageLoaded: the window's page finished loading (its scripts may be evaluated from then on).
enum class WindowEventKind { CloseRequested, Destroyed, Focused, PageLoaded };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::CloseRequested;
    std::string label;
    // Close requested: the handler sets this to keep the window (it may hide it instead).
    bool prevent_close = false;
};

// A page's call as the webview hands it over, before any check.
struct PageCall {
    std::string command;
    std::string args_json;
    // The page sent raw bytes (an ArrayBuffer or typed array) instead of an argument object; they carry
    // no named arguments.
    bool bytes = false;
};

// Who made a page call, as only the native side knows it: the window's label and the committed
// top-level URI of its webview (empty for a window that is gone).
struct PageCallSite {
    std::string window_label;
    std::string page_url;
};

using RunEventHandler = std::function<void(Desktop&, RunEvent&)>;
using WindowEventHandler = std::function<void(Desktop&, WindowEvent&)>;
using MenuHandler = std::function<void(Desktop&, const std::string& item_id)>;
// Receives a page call's JSON reply text or its error text; the page hears it when it runs on the
// loop thread.
using PageReply = std::function<void(fdn::Result<std::string>)>;
// Decides and answers every page call (loop thread). Without one, every call is unknown.
using PageCallHandler = std::function<void(Desktop&, const PageCallSite&, PageCall, PageReply)>;
using ScriptResult = std::function<void(fdn::Result<std::string>)>;

class Desktop {
public:
    virtual ~Desktop() = default;

    // Runs the event loop until an exit goes ahead; returns the exit code.
    virtual int run(RunEventHandler handler) = 0;
    virtual void post(std::function<void()> work) = 0;
    // Requests an exit with a code (the exit-requested run event carries it).
    virtual void exit(int code) = 0;

    virtual fdn::Result<void> create_window(const WindowOptions& options) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // The committed top-level URI of the window's webview (what permission checks use).
    virtual std::optional<std::string> window_url(std::string_view label) const = 0;
    virtual std::optional<std::string> window_title(std::string_view label) const = 0;
    // A title the shell gives the window; the page's own title no longer replaces it.
    virtual fdn::Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
    virtual bool is_window_visible(std::string_view label) const = 0;
    virtual fdn::Result<void> navigate(std::string_view label, std::string_view url) = 0;
    virtual void show_window(std::string_view label) = 0;
    virtual void hide_window(std::string_view label) = 0;
    virtual void focus_window(std::string_view label) = 0;
    // Restores a minimised window; nothing for one that is not.
    virtual void unminimize_window(std::string_view label) = 0;
    // As if the user closed the window: the close request may be prevented by the handler.
    virtual void close_window(std::string_view label) = 0;
    // None for a window that does not exist.
    virtual std::optional<WindowState> window_state(std::string_view label) const = 0;
    // Unknown labels are ignored; maximising leaves windows that are not resizable alone.
    virtual void window_command(std::string_view label, WindowCommand command) = 0;
    // Lets the pointer move the window, as a press on its title bar would.
    virtual fdn::Result<void> start_dragging(std::string_view label) = 0;
    virtual std::vector<MonitorInfo> monitors() const = 0;
    // Physical pixels on the virtual screen; none when the desktop has no pointer.
    virtual std::optional<Point> cursor_position() const = 0;

    // Sends a desktop event with a JSON payload to one window, or to every window.
    virtual void emit(std::string_view event, std::string_view payload_json,
                      std::optional<std::string_view> label = std::nullopt) = 0;

    virtual void set_menu_bar(std::vector<MenuItem> items) = 0;
    // A window's own menu bar in place of the application's; none gives it the application's again.
    virtual void set_window_menu(std::string_view label, std::optional<std::vector<MenuItem>> items) = 0;
    // Shows a context menu over the window: at a point of its client area (physical pixels), or at
    // the pointer.
    virtual void popup_menu(std::string_view label, std::vector<MenuItem> items, std::optional<Point> at) = 0;
    virtual fdn::Result<void> set_tray(std::string tooltip, std::vector<MenuItem> items) = 0;
    // Creates the page tray of that id, or brings it to this state.
    virtual fdn::Result<void> put_tray(const TrayState& tray) = 0;
    virtual void remove_tray(std::string_view id) = 0;
    // The pixels of a PNG picture (the headless desktop reads only the size from its header).
    virtual fdn::Result<Image> decode_png(std::string_view bytes) const = 0;
    virtual void set_menu_handler(MenuHandler handler) = 0;
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;
    virtual void set_page_call_handler(PageCallHandler handler) = 0;

    // Blocking; the index of the pressed button, none when the dialog was dismissed.
    virtual std::optional<std::size_t> message_dialog(const MessageDialogOptions& options) = 0;
    // Blocking; the chosen paths, none when cancelled.
    virtual std::optional<std::vector<std::string>> pick(const PickerOptions& options) = 0;

    // The system's handler for a URL, or the default application of a path (never executes a file);
    // reveal opens the folder that holds the path.
    virtual fdn::Result<void> open_url(std::string_view url) = 0;
    virtual fdn::Result<void> open_path(std::string_view path, bool reveal) = 0;

    // Runs an async function body in the window's page and answers its JSON-encoded result.
    virtual void evaluate(std::string_view label, std::string_view function_body, ScriptResult done) = 0;
    // Writes a PNG picture of the window's page.
    virtual void snapshot_png(std::string_view label, std::string path, std::function<void(fdn::Result<void>)> done) = 0;
};

// The headless implementation. Scripted answers stand in for the user; `log` receives one line per
// visible effect ("window-created home lwui://localhost/index.html", "dialog Title: text", ...).
struct HeadlessScript {
    std::vector<std::optional<std::size_t>> dialog_answers;                 // popped front first; default none
    std::vector<std::optional<std::vector<std::string>>> picker_answers;  // popped front first; default none
    std::function<void(std::string_view line)> log;
    // While set, opening a URL fails with this text, as a system without a handler for it would.
    std::optional<std::string> opener_failure;
};
std::unique_ptr<Desktop> make_headless_desktop(std::shared_ptr<const DesktopContent> content, HeadlessScript script = {});

// Hands a page call to the desktop's handler; "Command {} not found" when it has none.
void dispatch_page_call(Desktop& desktop, const PageCallHandler& handler, PageCallSite site, PageCall call,
                        PageReply reply);

// Where a shell window may go: the local page origin, loopback http services (127.0.0.1 or
// localhost, any port) and about:blank. Anything else is refused or handed to the system browser.
bool shell_window_may_show(std::string_view url);
// An http(s) address with a host and no user name or password, fit for the system browser.
bool is_external_web_url(std::string_view url);

// Width and height from a PNG's signature and header chunk; none when the bytes are not a PNG.
std::optional<Size> png_size(std::string_view bytes);
// The largest picture either desktop decodes, in pixels per side.
inline constexpr int kMaxImageSide = 4096;

// Converts "CmdOrCtrl+Shift+O" to the toolkit form "<Primary><Shift>o"; empty when not valid.
std::string toolkit_accelerator(std::string_view accelerator);

// Opening a path must never run it: refuses regular files that carry an execute bit and desktop
// entry files ("refusing to open an executable file: {}").
fdn::Result<void> check_openable_without_running(std::string_view path);

// Starts `program args...` detached (no shell) and reaps it on a helper thread.
fdn::Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace lwcore
