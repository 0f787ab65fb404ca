// The window's frame rules: which frame (or page) a load or a move was asked by, what a frame may
// show besides the window, and the engine's block of documents a window may not show.
#include <functional>
#include <string>
#include <system_error>
#include <tuple>

#include "platform/desktop_gtk_frame_rules.hpp"
#include "platform/desktop_gtk_presses.hpp"
#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

std::optional<UrlOrigin> origin_of(std::string_view url) {
    auto u = split_url(url);
    if (!u) return std::nullopt;
    return std::tuple{u->scheme, u->host, u->port};
}

const char* header_of(WebKitURIRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    return headers ? soup_message_headers_get_one(headers, name) : nullptr;
}

void set_engine_feature(WebKitSettings* settings, std::string_view id, bool on) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* f = webkit_feature_list_get(all, i);
        if (std::string_view(webkit_feature_get_identifier(f)) == id) webkit_settings_set_feature_enabled(settings, f, on);
    }
    webkit_feature_list_unref(all);
}

// Whether a navigation within the shown document was asked for by a page of its origin: at the
// navigation step the request carries the asking document's address (or origin) as its Referer,
// whichever frame that document is in. One that names nobody counts when the user's action is the
// page's, or when the user does not act (the engine then goes ahead whatever the answer).
bool asked_by_the_shown_origin_or_nobody(const GtkWin& w, WebKitURIRequest* request) {
    if (const char* referer = header_of(request, "Referer"); referer && *referer)
        return origin_of(referer) == origin_of(w.committed_uri);
    return !last_press_was_elsewhere(w);
}

// A link whose request names nobody as its Referer may be any frame's, a frame of another origin's
// too, to which the page handed its user's action by a message. The engine names the button of the
// press that followed a link (the click a key makes on it too), and none for a script's click() or a
// click event that a script dispatched; but it names one for a click it makes itself on a script's
// behalf: the click() of a <label> for a button inside a link, a Space or an Enter that a script
// dispatches on a button inside a link or on a link. What tells the page's own link apart is where it
// was clicked. A click in the top document goes through the shell's world there, which tells the
// window of it before the engine asks (take_link_click). A link of a frame that the engine follows on
// a button is the page's while the user's press landed in a frame of the page (not in the top
// document, whose action a frame may be handed). A form is the page's whatever the button: the engine
// names none for the user's Enter in a form without a submit button.
bool followed_by_the_page(const GtkWin& w, WebKitNavigationAction* action, std::uint64_t user_action) {
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    if (kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED) return true;
    if (kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
    if (const char* referer = header_of(webkit_navigation_action_get_request(action), "Referer"); referer && *referer)
        return true;
    return webkit_navigation_action_get_mouse_button(action) != 0 && w.page_press == user_action &&
           w.page_press_in_frame;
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

bool frame_may_show(std::string_view url, std::string_view shown) {
    if (url == "about:srcdoc" || url.starts_with("data:")) return true;
    // A blob: address names the origin of the page that made it.
    if (!url.starts_with("blob:")) return false;
    const auto maker = origin_of(url.substr(5));
    return maker && maker == origin_of(shown);
}
namespace {

// Every document but those a window may show (loopback services, the local pages, what a page made)
// is blocked inside the engine before its request is made. The window lets the page's own move to
// an outside address go ahead into this block: only a load of the top frame then fails where the
// window hears of it, and a frame's load (which the navigation step cannot tell from the top's)
// ends quietly.
constexpr const char* kOutsideRules = R"JSON([
  {"trigger": {"url-filter": ".*", "resource-type": ["document"]}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^http://127\\.0\\.0\\.1/"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^http://127\\.0\\.0\\.1:[0-9]+/"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^http://localhost/"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^http://localhost:[0-9]+/"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^lwui:"}, "action": {"type": "ignore-previous-rules"}}
])JSON";

}  // namespace

WebKitUserContentFilter* outside_document_rules(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return nullptr;
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
    // Shared with the engine's answer, which frees it if the wait below gave up first.
    struct Made {
        WebKitUserContentFilter* filter = nullptr;
        bool done = false;
        bool abandoned = false;
    };
    auto* made = new Made;
    GBytes* rules = g_bytes_new_static(kOutsideRules, std::char_traits<char>::length(kOutsideRules));
    webkit_user_content_filter_store_save(
        store, "outside-documents", rules, nullptr,
        [](GObject* from, GAsyncResult* result, gpointer p) {
            auto* m = static_cast<Made*>(p);
            m->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(from), result, nullptr);
            m->done = true;
            if (!m->abandoned) return;
            if (m->filter) webkit_user_content_filter_unref(m->filter);
            delete m;
        },
        made);
    g_bytes_unref(rules);
    // Compiling a handful of rules takes the engine a moment; the windows need them before their
    // first page. An engine that never answers leaves the windows without them.
    bool late = false;
    const guint timer = g_timeout_add_seconds(30, [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
    }, &late);
    while (!made->done && !late) g_main_context_iteration(nullptr, TRUE);
    g_object_unref(store);
    if (!made->done) {
        made->abandoned = true;
        return nullptr;
    }
    g_source_remove(timer);
    WebKitUserContentFilter* filter = made->filter;
    delete made;
    return filter;
}

}  // namespace lwcore::gtk_desktop
