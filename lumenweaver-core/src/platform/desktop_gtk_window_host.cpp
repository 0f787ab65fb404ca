// The GTK desktop's windows: a toplevel with one webview each, where its pages may go, and the
// window events its signals raise.
#include <algorithm>
#include <tuple>
#include <utility>

#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

namespace {

// Turns on one of the engine's features by name; one this engine does not know stays off.
void enable_feature(WebKitSettings* settings, std::string_view id) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* f = webkit_feature_list_get(all, i);
        if (webkit_feature_get_identifier(f) == id) webkit_settings_set_feature_enabled(settings, f, TRUE);
    }
    webkit_feature_list_unref(all);
}

}  // namespace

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
    // The top document announces its own navigations through the engine's navigation events.
    enable_feature(settings, "NavigationAPI");
    webkit_settings_set_enable_developer_extras(settings, TRUE);

    // The web view takes dropped files as a page to load; only pages that take files themselves get them.
    if (o.native_drag_drop) gtk_drag_dest_unset(GTK_WIDGET(w->view));

    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(w->view, "notify::title", G_CALLBACK(on_title), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w.get());
    // Before the view takes them: the page's navigations that follow count against this action.
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_user_press), w.get());
    g_signal_connect(w->view, "key-press-event", G_CALLBACK(on_user_press), w.get());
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
        // What the page before announced is no longer asked about.
        w->top_navigations.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // A load the window refused ends too, with the page it shows unchanged: nothing loaded.
        if (std::exchange(w->refused_load, false)) return;
        WindowEvent ev{WindowEventKind::PageLoaded, w->label, false};
        if (w->table->window_handler) w->table->window_handler(roles_of(w->table->desktop), ev);
    }
}

namespace {

// The origin's parts of a URL (scheme, host, port), none for one without an authority.
std::optional<std::tuple<std::string, std::string, std::optional<std::string>>> origin_of(std::string_view url) {
    auto u = split_url(url);
    if (!u) return std::nullopt;
    return std::tuple{u->scheme, u->host, u->port};
}

const char* header_of(WebKitURIRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    return headers ? soup_message_headers_get_one(headers, name) : nullptr;
}

// Whether a navigation within the shown document was asked for by a page of its origin: at the
// navigation step the request carries the asking document's address (or origin) as its Referer,
// whichever frame that document is in. One that names nobody counts when the user's action is the
// page's, or when the user does not act (the engine then goes ahead whatever the answer).
bool asked_by_the_shown_origin_or_nobody(const GtkWin& w, WebKitURIRequest* request) {
    if (const char* referer = header_of(request, "Referer"); referer && *referer)
        return origin_of(referer) == origin_of(w.committed_uri);
    return w.foreign_press != w.user_actions;
}

// Whether a request the engine hands over as one for a new window names a new window: a frame that
// may not move its top or parent (a confined one) has its link aimed at _top or _parent come here.
bool asks_for_a_new_window(WebKitNavigationAction* action) {
    const char* target = webkit_navigation_action_get_frame_name(action);
    if (!target) return true;
    for (const char* kept : {"_top", "_parent", "_self"})
        if (g_ascii_strcasecmp(target, kept) == 0) return false;
    return true;
}

// Whether `uri` is the address `shown` with another fragment or none: a move within the document.
bool same_document(std::string_view uri, std::string_view shown) {
    const auto bare = [](std::string_view u) { return u.substr(0, u.find('#')); };
    return !shown.empty() && bare(uri) == bare(shown) && uri != shown;
}

// Whether a page's load of the window's top frame was started by the page the window shows, or by no
// page at all (the shell's own loads, the user). Navigation requests do not say which frame started
// them, and a frame of another origin may set the top's location; the request as sent does: the
// browser's Sec-Fetch-Site compares the starting document's origin with the target's, and the
// Referer is the starting document's address or origin, or nothing (a page may drop it, not forge it).
bool started_by_the_top_page(const GtkWin& w, WebKitURIRequest* request) {
    const char* site = header_of(request, "Sec-Fetch-Site");
    if (site && std::string_view(site) == "none") return true;
    // Before the window's first page there is no page that could have started anything.
    if (w.committed_uri.empty()) return true;
    // Loads of the local page origin carry neither: one of its pages (which embed no frames) may go
    // to another, nothing else may go there.
    if (!site)
        return is_local_page_url(w.committed_uri) && is_local_page_url(webkit_uri_request_get_uri(request));
    const auto shown = origin_of(w.committed_uri);
    if (!shown) return false;
    if (const char* referer = header_of(request, "Referer"); referer && origin_of(referer) == shown) return true;
    // A page that sends no Referer still goes on within its own origin.
    return std::string_view(site) == "same-origin" && origin_of(webkit_uri_request_get_uri(request)) == shown;
}

}  // namespace

gboolean GtkWindowHost::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Only here is it known which frame a load is for. A frame never moves its top window: the
        // page the window would show next must be the shown page's own choice, or the shell's.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        if (started_by_the_top_page(*w, webkit_response_policy_decision_get_request(response))) return FALSE;
        w->refused_load = true;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    // Whatever frame asks, nothing leaves the window for the system without the user's action.
    const bool by_user = webkit_navigation_action_is_user_gesture(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        if (by_user && asks_for_a_new_window(action)) new_window_request(*w, uri);
        return TRUE;
    }
    const bool from_shell = w->shell_load.has_value();
    w->shell_load.reset();
    // Whether the top frame's document asked for this load itself: its own navigations it announced
    // as it started them, and the next hop of a load of the top frame under way (the engine names
    // the frame a hop is for once the load has gone out, when it can).
    bool top_own = false;
    if (webkit_navigation_action_is_redirect(action)) {
        const char* dest = header_of(request, "Sec-Fetch-Dest");
        const char* loading = webkit_web_view_get_uri(view);
        top_own = webkit_web_view_is_loading(view) && loading && uri == loading &&
                  (!dest || std::string_view(dest) == "document");
    } else if (const auto it = std::ranges::find(w->top_navigations, std::pair{w->user_actions, uri});
               it != w->top_navigations.end()) {
        w->top_navigations.erase(it);
        top_own = true;
    }
    // The user's action is the page's unless the press landed in a frame of another origin.
    const bool pages_action = by_user && w->foreign_press != w->user_actions;
    if (!from_shell && same_document(uri, w->committed_uri) && !asked_by_the_shown_origin_or_nobody(*w, request)) {
        // Another origin's frame sets the top's fragment. The engine waits for this answer only when
        // the user acts; frames of the page cannot get here by themselves (they are confined).
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!from_shell && w->on_navigation) {
        // A copy: the handler may change the windows.
        auto handler = w->on_navigation;
        if (!handler(roles_of(w->table->desktop), w->label, uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    if (shell_window_may_show(uri)) return FALSE;
    // Shell windows never leave the local page origin and loopback services, and never open
    // webviews of their own: a web address the page itself goes to during the user's action goes to
    // the system browser, anything else is dropped. A frame's load opens nothing, and nor does a move
    // of the top frame on a press that landed in a frame of another origin.
    webkit_policy_decision_ignore(decision);
    // Only the user's action hands a web address to the system browser, and one action at most once
    // (a page may move itself several times within the time its click counts as the user's).
    if (top_own && pages_action && is_external_web_url(uri)) open_for_action(*w, uri, w->user_actions);
    return TRUE;
}

void GtkWindowHost::new_window_request(GtkWin& w, const std::string& uri) {
    if (w.on_new_window) {
        // A copy: the handler may change the windows.
        auto handler = w.on_new_window;
        handler(roles_of(w.table->desktop), w.label, uri);
        return;
    }
    if (is_external_web_url(uri)) open_for_action(w, uri, w.user_actions);
}

GtkWidget* GtkWindowHost::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    // The engine lets a script open a window only during the user's action; the address then goes
    // where a new-window link's would, and the script's window.open answers null.
    if (webkit_navigation_action_is_user_gesture(action) && asks_for_a_new_window(action))
        new_window_request(*w, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

namespace {

// Run in a script world of the shell's own in every frame of a window, at document start: a page's
// script cannot reach it, and each frame's instance speaks for the frame it runs in. Every frame says
// where the user's presses land: a press in a frame never reaches the documents around it. The top
// frame's instance also announces each navigation of the top frame that starts (the engine's
// navigation step does not say which frame a load is for), and confines the page's frames: each
// <iframe> gets a sandbox that allows everything but moving the top (one the page gave keeps its own
// tokens, less those). The engine takes a frame's sandbox when a document of the frame is made, so
// frames in the markup and frames given their address before they were added are confined too.
constexpr const char* kFramesScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumenweaverFrames;
  if (!channel) return;
  const post = (message) => { try { channel.postMessage(message); } catch (e) {} };
  const pressed = (event) => { if (event.isTrusted) post({ kind: 'press', origin: location.origin }); };
  for (const type of ['pointerdown', 'mousedown', 'keydown']) addEventListener(type, pressed, true);
  if (window.top !== window) return;
  if (typeof navigation === 'object' && navigation)
    navigation.addEventListener('navigate', (event) => post({ kind: 'navigate', url: event.destination.url }));
  const tokens = ['allow-downloads', 'allow-forms', 'allow-modals', 'allow-orientation-lock', 'allow-pointer-lock',
                  'allow-popups', 'allow-popups-to-escape-sandbox', 'allow-presentation', 'allow-same-origin',
                  'allow-scripts', 'allow-storage-access-by-user-activation'];
  const confine = (el) => {
    if (el.localName !== 'iframe' || el.namespaceURI !== 'http://www.w3.org/1999/xhtml') return;
    const own = el.getAttribute('sandbox');
    const kept = own === null ? tokens
      : own.split(/[\t\n\f\r ]+/).filter((t) => t && !t.toLowerCase().startsWith('allow-top-navigation'));
    if (own !== kept.join(' ')) el.setAttribute('sandbox', kept.join(' '));
  };
  const confineAll = (node) => {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    confine(node);
    // Most added elements hold no other element: searching below them (a collection the engine
    // keeps on each node) would cost a page that adds many of them more than its own work.
    if (node.firstElementChild) for (const el of node.querySelectorAll('iframe')) confine(el);
  };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') confine(r.target);
      else for (const node of r.addedNodes) confineAll(node);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['sandbox'] });
})();)JS";
constexpr const char* kFramesWorld = "lumenweaver-frames";
constexpr const char* kFramesChannel = "lumenweaverFrames";
// The announced navigations kept at most: the step asks about each at once, unless the page's own
// handler cancelled it.
constexpr std::size_t kMaxTopNavigations = 16;

std::optional<std::string> string_member(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
}

}  // namespace

void GtkWindowHost::watch_frames(WebKitUserContentManager* ucm, GtkWin* w) {
    WebKitUserScript* us =
        webkit_user_script_new_for_world(kFramesScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFramesWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, kFramesChannel, kFramesWorld);
    g_signal_connect(ucm, "script-message-received::lumenweaverFrames", G_CALLBACK(on_frames_message), w);
}

void GtkWindowHost::on_frames_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(message)) return;
    const auto kind = string_member(message, "kind");
    if (kind == "press") {
        const auto origin = string_member(message, "origin");
        const auto shown = origin_of(w->committed_uri);
        if (!shown || !origin || origin_of(*origin) != shown) w->foreign_press = w->user_actions;
    } else if (kind == "navigate") {
        if (auto url = string_member(message, "url")) {
            if (w->top_navigations.size() == kMaxTopNavigations) w->top_navigations.pop_front();
            w->top_navigations.emplace_back(w->user_actions, std::move(*url));
        }
    }
}

void GtkWindowHost::open_for_action(GtkWin& w, const std::string& uri, std::uint64_t action) {
    if (w.opened_for_action == action) return;
    w.opened_for_action = action;
    // Without waiting for the opener's outcome, which nobody is told here: the loop goes on at once.
    (void)spawn_detached({"xdg-open", uri}, w.table->content->child_environment);
}

gboolean GtkWindowHost::on_user_press(GtkWidget*, GdkEvent* event, gpointer p) {
    // A double click's extra events are not another action.
    if (event->type == GDK_BUTTON_PRESS || event->type == GDK_KEY_PRESS) ++static_cast<GtkWin*>(p)->user_actions;
    return FALSE;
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
    // The webview may outlive its window for a moment; it must not call back into a freed record.
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(w->view), w);
    WindowEvent ev{WindowEventKind::Destroyed, label, false};
    if (t->window_handler) t->window_handler(roles_of(t->desktop), ev);
    if (t->windows.empty()) t->request_exit(std::nullopt);
}

}  // namespace lwcore::gtk_desktop
