// The GTK desktop's window controls: what the window API reads of a window and does to it, the
// screens and the pointer.
#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

// An unknown label gives nullopt, while a window without a title gives an empty string, so callers
// can tell the two apart.
std::optional<std::string> GtkWindowControls::window_title(std::string_view label) const {
    auto* w = t_.find(label);
    if (!w) return std::nullopt;
    const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
    // GTK returns null when no title was set, and building a std::string from null is undefined
    // behaviour.
    return std::string(t ? t : "");
}

void GtkWindowControls::unminimize_window(std::string_view label) {
    if (auto* w = t_.find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
}

// GTK measures in application pixels, and every rectangle here is multiplied by the window's scale
// factor to give device pixels. The window need not be realized yet: what only its GdkWindow can
// tell then keeps a fallback value.
std::optional<WindowState> GtkWindowControls::window_state(std::string_view label) const {
    auto* w = t_.find(label);
    if (!w) return std::nullopt;
    GtkWindow* win = GTK_WINDOW(w->window);
    WindowState s;
    const char* t = gtk_window_get_title(win);
    s.title = t ? t : "";
    const int scale = gtk_widget_get_scale_factor(w->window);
    s.scale_factor = scale;
    // With scale 2, a window at (100, 50) of 800 by 600 becomes (200, 100) and 1600 by 1200.
    auto physical = [scale](int x, int y, int wd, int ht) { return Rect{{x * scale, y * scale}, {wd * scale, ht * scale}}; };
    int x = 0, y = 0, wd = 0, ht = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &wd, &ht);
    s.inner = physical(x, y, wd, ht);
    // This holds only while there is no GdkWindow. The empty state below then also makes
    // minimized, fullscreen and always_on_top read false.
    s.outer = s.inner;
    GdkWindowState state{};
    if (GdkWindow* gw = gtk_widget_get_window(w->window)) {
        // The origin is where the content begins on the screen, whereas gtk_window_get_position
        // may count the window manager's frame. Only the position is replaced; the inner size from
        // gtk_window_get_size stays.
        gdk_window_get_origin(gw, &x, &y);
        s.inner.position = {x * scale, y * scale};
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gw, &frame);
        s.outer = physical(frame.x, frame.y, frame.width, frame.height);
        state = gdk_window_get_state(gw);
    }
    // An allocation is relative to the toplevel's own GdkWindow, as the box between them has none.
    // So the webview rectangle is measured within the window, while inner and outer are on the
    // screen.
    GtkAllocation view{};
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &view);
    s.webview = physical(view.x, view.y, view.width, view.height);
    s.visible = gtk_widget_get_visible(w->window);
    s.focused = gtk_window_is_active(win);
    s.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.maximized = gtk_window_is_maximized(win);
    s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.decorated = gtk_window_get_decorated(win);
    s.resizable = gtk_window_get_resizable(win);
    // GTK has no separate switch for maximizing, so this follows resizable, the same condition
    // under which window_command agrees to ToggleMaximize.
    s.maximizable = s.resizable;
    s.minimizable = true;
    s.closable = gtk_window_get_deletable(win);
    s.enabled = gtk_widget_is_sensitive(w->window);
    s.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    // g_object_get writes through untyped pointers, so prefer_dark must be a gboolean and not a
    // bool, and the list must end with nullptr. The theme name comes back as a copy that this
    // method has to free.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
    // The null test must come first, since the suffix check needs a string. "Adwaita-dark" reads
    // as dark even when the preference is off; "Adwaita" is light unless the preference is on.
    const bool dark_theme = theme && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, ":dark"));
    s.theme = prefer_dark || dark_theme ? "dark" : "light";
    g_free(theme);
    return s;
}

// An unknown label is ignored silently. The toggles choose their direction from the window's
// present state, and the window manager carries out the request later, so the new state may not be
// readable straight after the call.
void GtkWindowControls::window_command(std::string_view label, WindowCommand command) {
    auto* w = t_.find(label);
    if (!w) return;
    GtkWindow* win = GTK_WINDOW(w->window);
    GdkWindow* gw = gtk_widget_get_window(w->window);
    // A window not yet realized counts as having no state, so ToggleFullscreen asks for
    // fullscreen.
    const GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState{};
    auto edit = [w](const char* name) { webkit_web_view_execute_editing_command(w->view, name); };
    switch (command) {
        case WindowCommand::Minimize: return gtk_window_iconify(win);
        case WindowCommand::ToggleMaximize:
            if (!gtk_window_get_resizable(win)) return;
            return gtk_window_is_maximized(win) ? gtk_window_unmaximize(win) : gtk_window_maximize(win);
        case WindowCommand::ToggleFullscreen:
            return (state & GDK_WINDOW_STATE_FULLSCREEN) ? gtk_window_unfullscreen(win) : gtk_window_fullscreen(win);
        case WindowCommand::ToggleDevtools: {
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
            w->devtools_open ? webkit_web_inspector_close(inspector) : webkit_web_inspector_show(inspector);
            w->devtools_open = !w->devtools_open;
            return;
        }
        case WindowCommand::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
        case WindowCommand::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
        case WindowCommand::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
        case WindowCommand::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
        case WindowCommand::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
        case WindowCommand::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    }
}

// Answers from the flag in the window's record, which window_command flips and the window host's
// inspector "closed" handler clears. No value means there is no such window, not that the
// inspector is closed.
std::optional<bool> GtkWindowControls::inspector_open(std::string_view label) const {
    auto* w = t_.find(label);
    if (!w) return std::nullopt;
    return w->devtools_open;
}

// Success means the move was handed to the window manager, not that the window has moved.
fdn::Result<void> GtkWindowControls::start_dragging(std::string_view label) {
    auto* w = t_.find(label);
    if (!w) return fdn::fail("no window labelled " + std::string(label));
    GdkWindow* gw = gtk_widget_get_window(w->window);
    // Both tests are needed: a window that was shown and then hidden keeps its GdkWindow.
    if (!gw || !gtk_widget_get_visible(w->window)) return fdn::fail("the window " + std::string(label) + " is not shown");
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fdn::fail("there is no pointer to drag the window with");
    int x = 0, y = 0;
    // The drag call wants root coordinates in application pixels, so these are not scaled as
    // cursor_position scales its result.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The page's mouse press is still down: the window manager takes the move from here.
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return {};
}

// Without a display the list is empty rather than an error.
std::vector<MonitorInfo> GtkWindowControls::monitors() const {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (!m) continue;
        MonitorInfo info;
        // Each monitor is scaled by its own factor, origin included: one at x 1920, 1280 wide,
        // with factor 2 is reported at x 3840, 2560 wide.
        const int scale = gdk_monitor_get_scale_factor(m);
        GdkRectangle area{}, work{};
        gdk_monitor_get_geometry(m, &area);
        gdk_monitor_get_workarea(m, &work);
        info.area = {{area.x * scale, area.y * scale}, {area.width * scale, area.height * scale}};
        info.work_area = {{work.x * scale, work.y * scale}, {work.width * scale, work.height * scale}};
        info.scale_factor = scale;
        info.primary = gdk_monitor_is_primary(m);
        const char* model = gdk_monitor_get_model(m);
        info.name = model ? model : "";
        out.push_back(std::move(info));
    }
    return out;
}

// Gives no value when the display, its seat or the pointer is absent.
std::optional<Point> GtkWindowControls::cursor_position() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    // The factor is that of the monitor under the pointer, so (700, 300) on a monitor with factor
    // 2 gives (1400, 600). With no monitor found the coordinates stay as they are.
    const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return Point{x * scale, y * scale};
}

}  // namespace lwcore::gtk_desktop
