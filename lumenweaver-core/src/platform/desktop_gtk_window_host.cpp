// The GTK desktop's windows: a toplevel with one webview each, and the window events its signals
// raise. Where its pages may go is desktop_gtk_navigation.cpp.
#include <utility>

#include "platform/desktop_gtk_frame_rules.hpp"
#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

fdn::Result<void> GtkWindowHost::create_window(const WindowOptions& o) {
    if (o.label.empty()) return fdn::fail("a window needs a label");
    if (t_.windows.contains(o.label)) return fdn::fail("a window labelled " + o.label + " already exists");
    if (!shell_window_may_show(o.url)) return fdn::fail("windows may not show " + o.url);
    auto w = std::make_unique<GtkWin>();
    w->table = &t_;
    w->label = o.label;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), o.width, o.height);
    gtk_window_set_resizable(GTK_WINDOW(w->window), o.resizable);
    gtk_window_set_icon(GTK_WINDOW(w->window), t_.icon);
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
    GtkPageBridge::connect_page_calls(ucm, w.get());
    watch_frames(ucm, w.get());
    if (t_.outside_rules) webkit_user_content_manager_add_filter(ucm, t_.outside_rules);
    for (const std::string& script : t_.content->page_scripts) {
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
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", t_.web, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    attach_desktop_content(w->view, t_.content);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Nor does it connect ahead to where a link points (nor for <link rel=preconnect>): a followed
    // link to an outside address would otherwise reach that host though the window refuses the load.
    set_engine_feature(settings, "LinkPreconnect", false);
    webkit_settings_set_enable_developer_extras(settings, TRUE);

    // The web view takes dropped files as a page to load; only pages that take files themselves get them.
    if (o.native_drag_drop) gtk_drag_dest_unset(GTK_WIDGET(w->view));

    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(w->view, "notify::title", G_CALLBACK(on_title), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w.get());
    // Before the view takes them: the page's navigations that follow count against this action.
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_user_press), w.get());
    g_signal_connect(w->view, "key-press-event", G_CALLBACK(on_user_press), w.get());
    // On the window, which hears every release of its keys wherever its focus has gone meanwhile.
    g_signal_connect(w->window, "key-release-event", G_CALLBACK(on_key_release), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
    // The inspector's own close button closes it too.
    g_signal_connect(webkit_web_view_get_inspector(w->view), "closed", G_CALLBACK(on_inspector_closed), w.get());

    gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    GtkWin* raw = w.get();
    t_.windows.emplace(o.label, std::move(w));
    // The window starts with the application's menu bar, which the menus role builds.
    t_.desktop.set_window_menu(o.label, std::nullopt);
    raw->shell_load = o.url;
    webkit_web_view_load_uri(raw->view, o.url.c_str());
    gtk_widget_show_all(raw->box);
    if (o.visible) {
        gtk_widget_show(raw->window);
        if (o.focus) gtk_window_present(GTK_WINDOW(raw->window));
    }
    return {};
}

bool GtkWindowHost::has_window(std::string_view label) const { return t_.find(label) != nullptr; }

std::vector<std::string> GtkWindowHost::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [l, w] : t_.windows) out.push_back(l);
    return out;
}

std::optional<std::string> GtkWindowHost::window_url(std::string_view label) const {
    auto* w = t_.find(label);
    if (!w) return std::nullopt;
    return w->committed_uri;
}

fdn::Result<void> GtkWindowHost::set_window_title(std::string_view label, std::string_view title) {
    auto* w = t_.find(label);
    if (!w) return fdn::fail("no window labelled " + std::string(label));
    w->title_fixed = true;
    gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
    return {};
}

bool GtkWindowHost::is_window_visible(std::string_view label) const {
    auto* w = t_.find(label);
    return w && gtk_widget_get_visible(w->window);
}

fdn::Result<void> GtkWindowHost::navigate(std::string_view label, std::string_view url) {
    auto* w = t_.find(label);
    if (!w) return fdn::fail("no window labelled " + std::string(label));
    if (!shell_window_may_show(url)) return fdn::fail("windows may not show " + std::string(url));
    w->shell_load = std::string(url);
    webkit_web_view_load_uri(w->view, std::string(url).c_str());
    return {};
}

void GtkWindowHost::show_window(std::string_view label) {
    if (auto* w = t_.find(label)) gtk_widget_show(w->window);
}

void GtkWindowHost::hide_window(std::string_view label) {
    if (auto* w = t_.find(label)) gtk_widget_hide(w->window);
}

void GtkWindowHost::focus_window(std::string_view label) {
    if (auto* w = t_.find(label)) {
        gtk_window_deiconify(GTK_WINDOW(w->window));
        gtk_widget_show(w->window);
        gtk_window_present(GTK_WINDOW(w->window));
    }
}

void GtkWindowHost::close_window(std::string_view label) {
    auto* w = t_.find(label);
    if (!w) return;
    if (!close_requested(*w)) gtk_widget_destroy(w->window);
}

void GtkWindowHost::set_window_event_handler(WindowEventHandler handler) { t_.window_handler = std::move(handler); }

bool GtkWindowHost::close_requested(GtkWin& w) {
    WindowEvent ev{WindowEventKind::CloseRequested, w.label, false};
    if (w.table->window_handler) w.table->window_handler(roles_of(w.table->desktop), ev);
    return ev.prevent_close;
}

void GtkWindowHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        w->committed_uri = uri ? uri : "";
        w->refused_load = false;
        w->foreign_frames = false;
        w->page_traversals = 0;
        w->page_stopping = false;
        w->top_link_clicks.clear();
        w->held_link_loads.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // A load the window refused ends too, with the page it shows unchanged: nothing loaded.
        if (std::exchange(w->refused_load, false)) return;
        WindowEvent ev{WindowEventKind::PageLoaded, w->label, false};
        if (w->table->window_handler) w->table->window_handler(roles_of(w->table->desktop), ev);
    }
}

void GtkWindowHost::on_title(WebKitWebView* view, GParamSpec*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (w->title_fixed) return;
    const char* title = webkit_web_view_get_title(view);
    if (title && *title) gtk_window_set_title(GTK_WINDOW(w->window), title);
}

gboolean GtkWindowHost::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    return close_requested(*w) ? TRUE : FALSE;
}

gboolean GtkWindowHost::on_focus(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    WindowEvent ev{WindowEventKind::Focused, w->label, false};
    if (w->table->window_handler) w->table->window_handler(roles_of(w->table->desktop), ev);
    return FALSE;
}

void GtkWindowHost::on_inspector_closed(WebKitWebInspector*, gpointer p) { static_cast<GtkWin*>(p)->devtools_open = false; }

void GtkWindowHost::on_destroy(GtkWidget*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    GtkWindowTable* t = w->table;
    if (t->exiting) return;
    std::string label = w->label;
    auto it = t->windows.find(label);
    if (it == t->windows.end()) return;
    auto holder = std::move(it->second);  // keeps w alive until this handler returns
    t->windows.erase(it);
    // The webview may outlive its window for a moment, and the window's own end may still raise its
    // events; neither must call back into a freed record.
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(w->view), w);
    WindowEvent ev{WindowEventKind::Destroyed, label, false};
    if (t->window_handler) t->window_handler(roles_of(t->desktop), ev);
    if (t->windows.empty()) t->request_exit(std::nullopt);
}

}  // namespace lwcore::gtk_desktop
