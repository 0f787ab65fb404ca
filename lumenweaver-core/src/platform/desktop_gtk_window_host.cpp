// The GTK desktop's windows: a toplevel with one webview each, where its pages may go, what the
// window API reads and does, the screens and the pointer.
#include "platform/desktop_gtk_state.hpp"

namespace lwcore::gtk_desktop {

fdn::Result<void> GtkDesktop::create_window(const WindowOptions& o) {
    if (o.label.empty()) return fdn::fail("a window needs a label");
    if (windows_.contains(o.label)) return fdn::fail("a window labelled " + o.label + " already exists");
    if (!shell_window_may_show(o.url)) return fdn::fail("windows may not show " + o.url);
    auto w = std::make_unique<GtkWin>();
    w->owner = this;
    w->label = o.label;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), o.width, o.height);
    gtk_window_set_resizable(GTK_WINDOW(w->window), o.resizable);
    gtk_window_set_icon(GTK_WINDOW(w->window), icon_);
    if (o.min_width > 0 || o.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = o.min_width;
        hints.min_height = o.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    w->on_new_window = o.on_new_window;
    w->on_navigation = o.on_navigation;
    w->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accel);
    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The channel's own scripts come first: the page scripts reach the shell through them.
    connect_page_calls(ucm, w.get());
    for (const std::string& script : content_->page_scripts) {
        WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
    }
    for (const std::string& script : o.scripts) {
        WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
    }
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, TRUE);

    // The web view takes dropped files as a page to load; only pages that take files themselves get them.
    if (o.native_drag_drop) gtk_drag_dest_unset(GTK_WIDGET(w->view));

    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "notify::title", G_CALLBACK(on_title), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w.get());
    // The inspector's own close button closes it too.
    g_signal_connect(webkit_web_view_get_inspector(w->view), "closed", G_CALLBACK(on_inspector_closed), w.get());

    gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    GtkWin* raw = w.get();
    windows_.emplace(o.label, std::move(w));
    rebuild_menubar(*raw);
    raw->shell_load = o.url;
    webkit_web_view_load_uri(raw->view, o.url.c_str());
    gtk_widget_show_all(raw->box);
    if (o.visible) {
        gtk_widget_show(raw->window);
        if (o.focus) gtk_window_present(GTK_WINDOW(raw->window));
    }
    return {};
}

bool GtkDesktop::has_window(std::string_view label) const { return find(label) != nullptr; }

std::vector<std::string> GtkDesktop::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [l, w] : windows_) out.push_back(l);
    return out;
}

std::optional<std::string> GtkDesktop::window_url(std::string_view label) const {
    auto* w = find(label);
    if (!w) return std::nullopt;
    return w->committed_uri;
}

std::optional<std::string> GtkDesktop::window_title(std::string_view label) const {
    auto* w = find(label);
    if (!w) return std::nullopt;
    const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
    return std::string(t ? t : "");
}

fdn::Result<void> GtkDesktop::set_window_title(std::string_view label, std::string_view title) {
    auto* w = find(label);
    if (!w) return fdn::fail("no window labelled " + std::string(label));
    w->title_fixed = true;
    gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
    return {};
}

void GtkDesktop::unminimize_window(std::string_view label) {
    if (auto* w = find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
}

bool GtkDesktop::is_window_visible(std::string_view label) const {
    auto* w = find(label);
    return w && gtk_widget_get_visible(w->window);
}

fdn::Result<void> GtkDesktop::navigate(std::string_view label, std::string_view url) {
    auto* w = find(label);
    if (!w) return fdn::fail("no window labelled " + std::string(label));
    if (!shell_window_may_show(url)) return fdn::fail("windows may not show " + std::string(url));
    w->shell_load = std::string(url);
    webkit_web_view_load_uri(w->view, std::string(url).c_str());
    return {};
}

void GtkDesktop::show_window(std::string_view label) {
    if (auto* w = find(label)) gtk_widget_show(w->window);
}

void GtkDesktop::hide_window(std::string_view label) {
    if (auto* w = find(label)) gtk_widget_hide(w->window);
}

void GtkDesktop::focus_window(std::string_view label) {
    if (auto* w = find(label)) {
        gtk_window_deiconify(GTK_WINDOW(w->window));
        gtk_widget_show(w->window);
        gtk_window_present(GTK_WINDOW(w->window));
    }
}

void GtkDesktop::close_window(std::string_view label) {
    auto* w = find(label);
    if (!w) return;
    if (!close_requested(*w)) gtk_widget_destroy(w->window);
}

std::optional<WindowState> GtkDesktop::window_state(std::string_view label) const {
    auto* w = find(label);
    if (!w) return std::nullopt;
    GtkWindow* win = GTK_WINDOW(w->window);
    WindowState s;
    const char* t = gtk_window_get_title(win);
    s.title = t ? t : "";
    const int scale = gtk_widget_get_scale_factor(w->window);
    s.scale_factor = scale;
    auto physical = [scale](int x, int y, int wd, int ht) { return Rect{{x * scale, y * scale}, {wd * scale, ht * scale}}; };
    int x = 0, y = 0, wd = 0, ht = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &wd, &ht);
    s.inner = physical(x, y, wd, ht);
    s.outer = s.inner;
    GdkWindowState state{};
    if (GdkWindow* gw = gtk_widget_get_window(w->window)) {
        gdk_window_get_origin(gw, &x, &y);
        s.inner.position = {x * scale, y * scale};
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gw, &frame);
        s.outer = physical(frame.x, frame.y, frame.width, frame.height);
        state = gdk_window_get_state(gw);
    }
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
    s.maximizable = s.resizable;
    s.minimizable = true;
    s.closable = gtk_window_get_deletable(win);
    s.enabled = gtk_widget_is_sensitive(w->window);
    s.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
    const bool dark_theme = theme && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, ":dark"));
    s.theme = prefer_dark || dark_theme ? "dark" : "light";
    g_free(theme);
    return s;
}

void GtkDesktop::window_command(std::string_view label, WindowCommand command) {
    auto* w = find(label);
    if (!w) return;
    GtkWindow* win = GTK_WINDOW(w->window);
    GdkWindow* gw = gtk_widget_get_window(w->window);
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

std::optional<bool> GtkDesktop::inspector_open(std::string_view label) const {
    auto* w = find(label);
    if (!w) return std::nullopt;
    return w->devtools_open;
}

fdn::Result<void> GtkDesktop::start_dragging(std::string_view label) {
    auto* w = find(label);
    if (!w) return fdn::fail("no window labelled " + std::string(label));
    GdkWindow* gw = gtk_widget_get_window(w->window);
    if (!gw || !gtk_widget_get_visible(w->window)) return fdn::fail("the window " + std::string(label) + " is not shown");
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fdn::fail("there is no pointer to drag the window with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The page's mouse press is still down: the window manager takes the move from here.
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return {};
}

std::vector<MonitorInfo> GtkDesktop::monitors() const {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (!m) continue;
        MonitorInfo info;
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

std::optional<Point> GtkDesktop::cursor_position() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return Point{x * scale, y * scale};
}

void GtkDesktop::set_window_event_handler(WindowEventHandler handler) { window_handler_ = std::move(handler); }

GtkWin* GtkDesktop::find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkDesktop::close_requested(GtkWin& w) {
    WindowEvent ev{WindowEventKind::CloseRequested, w.label, false};
    if (window_handler_) window_handler_(*this, ev);
    return ev.prevent_close;
}

void GtkDesktop::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        w->committed_uri = uri ? uri : "";
    } else if (event == WEBKIT_LOAD_FINISHED) {
        WindowEvent ev{WindowEventKind::PageLoaded, w->label, false};
        if (w->owner->window_handler_) w->owner->window_handler_(*w->owner, ev);
    }
}

gboolean GtkDesktop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        const bool from_shell = w->shell_load.has_value();
        w->shell_load.reset();
        if (!from_shell && w->on_navigation) {
            // A copy: the handler may change the windows.
            auto handler = w->on_navigation;
            if (!handler(*w->owner, w->label, uri)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        if (shell_window_may_show(uri)) return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && w->on_new_window) {
        webkit_policy_decision_ignore(decision);
        // A copy: the handler may change the windows.
        auto handler = w->on_new_window;
        handler(*w->owner, w->label, uri);
        return TRUE;
    }
    // Shell windows never leave the local page origin and loopback services, and never open
    // webviews of their own: web addresses go to the system browser, anything else is dropped.
    webkit_policy_decision_ignore(decision);
    // Without waiting for the opener's outcome, which nobody is told here: the loop goes on at once.
    if (is_external_web_url(uri)) (void)spawn_detached({"xdg-open", uri});
    return TRUE;
}

void GtkDesktop::on_title(WebKitWebView* view, GParamSpec*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (w->title_fixed) return;
    const char* title = webkit_web_view_get_title(view);
    if (title && *title) gtk_window_set_title(GTK_WINDOW(w->window), title);
}

gboolean GtkDesktop::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    return w->owner->close_requested(*w) ? TRUE : FALSE;
}

gboolean GtkDesktop::on_focus(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    WindowEvent ev{WindowEventKind::Focused, w->label, false};
    if (w->owner->window_handler_) w->owner->window_handler_(*w->owner, ev);
    return FALSE;
}

void GtkDesktop::on_inspector_closed(WebKitWebInspector*, gpointer p) { static_cast<GtkWin*>(p)->devtools_open = false; }

void GtkDesktop::on_destroy(GtkWidget*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    GtkDesktop* d = w->owner;
    if (d->exiting_) return;
    std::string label = w->label;
    auto it = d->windows_.find(label);
    if (it == d->windows_.end()) return;
    auto holder = std::move(it->second);  // keeps w alive until this handler returns
    d->windows_.erase(it);
    // The webview may outlive its window for a moment; it must not call back into a freed record.
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(w->view), w);
    WindowEvent ev{WindowEventKind::Destroyed, label, false};
    if (d->window_handler_) d->window_handler_(*d, ev);
    if (d->windows_.empty()) d->request_exit(std::nullopt);
}

}  // namespace lwcore::gtk_desktop
