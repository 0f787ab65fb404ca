#pragma once
// The desktop's windows, one webview each: creating, showing, navigating and closing them and the
// window events (WindowHost); what the page-side window API reads of them and does to them, and the
// screens they sit on (WindowControls).
//
// Threads: every member is called on the loop thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "platform/desktop_types.hpp"

namespace lwcore {

// A page's request for a new window (a link with a new-window target, a script's window.open) that
// the user's action made; others are dropped. The desktop never creates a window for it; the handler
// decides what else happens. Without one, web addresses go to the system browser and anything else
// is dropped.
using NewWindowHandler =
    std::function<void(const DesktopRoles&, const std::string& window_label, const std::string& url)>;

// A page's own navigation of its window (a link it follows, a script that sets its location, a form it
// sends), asked before anything loads: true lets it go ahead, false cancels it and the page stays as
// it is. The shell's own navigate() and the window's first page are not asked. What it lets through
// still obeys shell_window_may_show (else a web address the user's action asked for goes to the
// system browser, as without one), and a frame never moves the window: a load of the top frame that
// neither the shell, the user nor the shown page's origin started is refused.
using NavigationHandler =
    std::function<bool(const DesktopRoles&, const std::string& window_label, const std::string& url)>;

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
    // Asked for each navigation of the page; none lets every navigation through to the rule above.
    NavigationHandler on_navigation;
    // True: the desktop keeps files dragged onto the window from the page (a window of the shell's own
    // pages takes no drops). False: drops belong to the page's own drag-and-drop handling, for pages
    // that take files that way (the packs' workbenches).
    bool native_drag_drop = true;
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

// What the window API and the predefined menu items do to a window.
enum class WindowCommand { Minimize, ToggleMaximize, ToggleFullscreen, ToggleDevtools, Undo, Redo, Cut, Copy, Paste, SelectAll };

// PageLoaded: the window's page finished loading (its scripts may be evaluated from then on).
enum class WindowEventKind { CloseRequested, Destroyed, Focused, PageLoaded };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::CloseRequested;
    std::string label;
    // Close requested: the handler sets this to keep the window (it may hide it instead).
    bool prevent_close = false;
};

using WindowEventHandler = std::function<void(const DesktopRoles&, WindowEvent&)>;

class WindowHost {
public:
    virtual fdn::Result<void> create_window(const WindowOptions& options) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // The committed top-level URI of the window's webview (what permission checks use).
    virtual std::optional<std::string> window_url(std::string_view label) const = 0;
    // A title the shell gives the window; the page's own title no longer replaces it.
    virtual fdn::Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
    virtual bool is_window_visible(std::string_view label) const = 0;
    virtual fdn::Result<void> navigate(std::string_view label, std::string_view url) = 0;
    virtual void show_window(std::string_view label) = 0;
    virtual void hide_window(std::string_view label) = 0;
    virtual void focus_window(std::string_view label) = 0;
    // As if the user closed the window: the close request may be prevented by the handler.
    virtual void close_window(std::string_view label) = 0;
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;

protected:
    ~WindowHost() = default;
};

// What the page-side window API and the shell's window helpers read of a window and do to it beyond
// showing it, and the screens the windows sit on.
//
// Threads: every member is called on the loop thread.
class WindowControls {
public:
    virtual std::optional<std::string> window_title(std::string_view label) const = 0;
    // None for a window that does not exist.
    virtual std::optional<WindowState> window_state(std::string_view label) const = 0;
    // Restores a minimised window; nothing for one that is not.
    virtual void unminimize_window(std::string_view label) = 0;
    // Unknown labels are ignored; maximising leaves windows that are not resizable alone.
    virtual void window_command(std::string_view label, WindowCommand command) = 0;
    // Whether the window's web inspector is open (ToggleDevtools opens and closes it); none when the
    // window does not exist.
    virtual std::optional<bool> inspector_open(std::string_view label) const = 0;
    // Lets the pointer move the window, as a press on its title bar would.
    virtual fdn::Result<void> start_dragging(std::string_view label) = 0;
    virtual std::vector<MonitorInfo> monitors() const = 0;
    // Physical pixels on the virtual screen; none when the desktop has no pointer.
    virtual std::optional<Point> cursor_position() const = 0;

protected:
    ~WindowControls() = default;
};

// Where a shell window may go: the local page origin, loopback http services (127.0.0.1 or
// localhost, any port) and about:blank. Anything else is refused or handed to the system browser.
bool shell_window_may_show(std::string_view url);
// An http(s) address with a host and no user name or password, fit for the system browser.
bool is_external_web_url(std::string_view url);

}  // namespace lwcore
