// The window's frame rules: the shell's script world in the top frame of a window's pages, what it
// confines and answers, which frame (or page) a load or a move was asked by, and the engine's block of
// documents a window may not show.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/desktop_gtk_frame_rules.hpp"
#include "platform/desktop_gtk_presses.hpp"
#include "platform/desktop_gtk_roles.hpp"
#include "platform/desktop_gtk_window_scripts.hpp"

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

namespace {

// The window's three scripts are files of their own beside this one, embedded at build time
// (desktop_gtk_window_scripts.hpp).
//
// kFramesScript (desktop_gtk_frames.js) runs in a script world of the shell's own, at document start,
// in the top frame only: a page's script cannot reach it. A script world in a document costs that
// document a global object of its own, which on a page of many frames costs more than the page's own
// work; so the frames are watched from the top, and reached only where they must be.
//
// The page is every document of the top's origin, whichever frame shows it. When the user presses a
// button, the window asks the instance whether the press lands in a document of the page: the frames
// under the pointer (or, for a key, the frames that hold the focus) are followed down from the top for
// as long as they show a document of the page, through the shadow trees on the way (a closed one of the
// top document through the page's own world, which alone can see into it). A press that lands in a
// frame of another origin, or in one whose document the top cannot reach, is not the page's action.
//
// It confines the page's frames of another origin: such an <iframe> gets a sandbox that allows
// everything but moving the top (one the page gave keeps its own tokens, less those); a frame of the
// page's origin keeps the page's own attribute, or none. A frame without an address keeps the document
// it was made with, which the page may write into, but where that document sends it is confined. The
// engine takes a frame's sandbox when a document of the frame is made, so the attribute is set as a
// frame is added to the top document or given an address, and in every document of the page it can
// reach (however deep, through frames of the page's origin, about:blank and srcdoc frames) before a
// load of another origin goes ahead: the window asks for that sweep (lwSweep) and waits for it.
// Frames of another origin need no more: their sandbox passes to every frame inside them.
//
// kClosedTreesScript (desktop_gtk_closed_trees.js) runs in the page's own world, at document start,
// in the top frame only, before any script of the page: a closed shadow tree is out of reach of every
// other world, the window's own included: a frame of another origin in one would take the user's
// press on it for the page's, and a frame of the page in one would have the press taken for one in
// the top document. Its host is known as the page attaches it; the window's world asks the host
// (lumenweaver-closed-tree, answered by cancelling it) whether the press lands, through the trees
// below it, in a frame, and then whether in one whose document the page cannot reach. Nothing else of
// the page changes: the page's own calls get what they got.
//
// kPageCallsScript (desktop_gtk_page_calls.js) runs in the page's own world, at document start, in the
// top frame: a move of the history (back, forward, go) does not say which frame asked for it, so the
// page's own calls (its frames' too, through `top.history`) tell the top frame's instance first, which
// tells the window before the engine asks about the move. So does the page's window.stop(), and again
// once the page's task is over: the engine still asks about a move the page made just before it and
// then takes it on to its block, which must not open it. Not in the frames: a script in a document
// makes the engine build its global object, which a frame's document without scripts of its own
// otherwise goes without, and a page of many such frames would pay for it.
constexpr const char* kFramesWorld = "lumenweaver-frames";
constexpr const char* kFramesChannel = "lumenweaverFrames";
constexpr unsigned kMaxPageTraversals = 4;
// The clicks of the top document through a link that the window keeps at most.
constexpr std::size_t kMaxLinkClicks = 16;
// The system takes no program argument this long: a link's address of this length or more opens
// nothing, and is not kept.
constexpr std::size_t kMaxOpenedAddress = 128 * 1024;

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

// A whole number above 0, or none.
std::optional<std::uint64_t> count_member(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::uint64_t> out;
    if (v && jsc_value_is_number(v)) {
        const double d = jsc_value_to_double(v);
        if (d >= 1 && d <= 9007199254740992.0 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
            out = static_cast<std::uint64_t>(d);
    }
    if (v) g_object_unref(v);
    return out;
}

bool bool_member(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    const bool out = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
    if (v) g_object_unref(v);
    return out;
}

using TopLinkClick = GtkWin::TopLinkClick;

void note_address(TopLinkClick& click, std::optional<std::string> address) {
    if (!address || address->size() >= kMaxOpenedAddress) return;
    if (std::ranges::find(click.addresses, *address) == click.addresses.end())
        click.addresses.push_back(std::move(*address));
}

std::string_view bare(std::string_view url) { return url.substr(0, url.find('#')); }

// `url` without the point (?x,y) that a server-side image map's link adds, or none.
std::optional<std::string_view> without_map_point(std::string_view url) {
    const auto q = url.rfind('?');
    if (q == std::string_view::npos) return std::nullopt;
    const std::string_view point = url.substr(q + 1);
    const auto comma = point.find(',');
    const auto digits = [](std::string_view d) {
        return !d.empty() && std::ranges::all_of(d, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (comma == std::string_view::npos || !digits(point.substr(0, comma)) || !digits(point.substr(comma + 1)))
        return std::nullopt;
    return url.substr(0, q);
}

// Whether the engine's load of `uri` goes where the click's link went, its fragment aside.
bool goes_to(const TopLinkClick& click, std::string_view uri) {
    const std::string_view asked = bare(uri);
    const auto mapped = click.map ? without_map_point(asked) : std::nullopt;
    return std::ranges::any_of(click.addresses, [&](const std::string& a) {
        return bare(a) == asked || (mapped && bare(a) == *mapped);
    });
}

// Whether the document that sent `message` is of the shown page's origin: only such a document
// speaks for the page.
bool of_the_shown_origin(const GtkWin& w, JSCValue* message) {
    const auto origin = string_member(message, "origin");
    const auto shown = origin_of(w.committed_uri);
    return origin && shown && origin_of(*origin) == shown;
}

}  // namespace

bool frame_may_show(std::string_view url, std::string_view shown) {
    if (url == "about:srcdoc" || url.starts_with("data:")) return true;
    // A blob: address names the origin of the page that made it.
    if (!url.starts_with("blob:")) return false;
    const auto maker = origin_of(url.substr(5));
    return maker && maker == origin_of(shown);
}

void GtkWindowHost::watch_frames(WebKitUserContentManager* ucm, GtkWin* w) {
    WebKitUserScript* us =
        webkit_user_script_new_for_world(kFramesScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFramesWorld, nullptr,
                                         nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    // The page's own world, in the top document only (see kPageCallsScript for why not the frames).
    for (const char* script : {kClosedTreesScript, kPageCallsScript}) {
        us = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
    }
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, kFramesChannel, kFramesWorld);
    g_signal_connect(ucm, "script-message-received::lumenweaverFrames", G_CALLBACK(on_frames_message), w);
}

void GtkWindowHost::on_frames_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(message) || !of_the_shown_origin(*w, message)) return;
    const auto kind = string_member(message, "kind");
    if (kind == "foreign-frame") w->foreign_frames = true;
    // A few at most: a call with nothing to go to is never answered.
    else if (kind == "traverse" && w->page_traversals < kMaxPageTraversals) ++w->page_traversals;
    else if (kind == "traversed" && w->page_traversals > 0) --w->page_traversals;
    else if (kind == "click") {
        const auto n = count_member(message, "n");
        if (!n) return;
        auto& clicks = w->top_link_clicks;
        if (clicks.size() >= kMaxLinkClicks) {
            // One whose link the engine has still to ask about is kept before one it has asked about
            // or passed by (a click a page's handler makes beside the user's, on a link of its own).
            const auto asked = std::ranges::find_if(clicks, &TopLinkClick::told);
            clicks.erase(asked != clicks.end() ? asked : clicks.begin());
        }
        TopLinkClick click{*n, w->user_actions};
        click.map = bool_member(message, "map");
        note_address(click, string_member(message, "address"));
        clicks.push_back(std::move(click));
    } else if (kind == "clicked" || kind == "settled") {
        link_click_heard(*w, message, kind == "settled");
    }
    // The page's outside moves so far, and those the engine asks about until its task is over, end
    // stopped, not refused.
    else if (kind == "stop") {
        w->outside_moves.clear();
        w->page_stopping = true;
    } else if (kind == "stopped") w->page_stopping = false;
}

void ask_top_frame(GtkWin& w, const char* body, GVariant* args, std::function<void(bool gone, int answer)> then) {
    using Then = std::function<void(bool, int)>;
    webkit_web_view_call_async_javascript_function(
        w.view, body, -1, args, kFramesWorld, nullptr, w.pending,
        [](GObject* view, GAsyncResult* result, gpointer p) {
            const std::unique_ptr<Then> then(static_cast<Then*>(p));
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            int answer = 0;
            if (v && jsc_value_is_boolean(v)) answer = jsc_value_to_boolean(v) ? 1 : 0;
            else if (v && jsc_value_is_number(v)) answer = jsc_value_to_int32(v);
            if (v) g_object_unref(v);
            const bool gone = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error) g_error_free(error);
            (*then)(gone, answer);
        },
        new Then(std::move(then)));
}

gboolean GtkWindowHost::confine_then_use(GtkWin& w, WebKitPolicyDecision* decision) {
    g_object_ref(decision);
    // The view answers once the top frame has swept; the decision goes ahead whatever the answer (a
    // top frame without the instance, such as a page of no address, holds no frames to confine).
    ask_top_frame(w, "return typeof lwSweep === 'function' && lwSweep();", nullptr, [decision](bool gone, int) {
        // A window that has gone lets its view drop the load.
        if (gone) webkit_policy_decision_ignore(decision);
        else webkit_policy_decision_use(decision);
        g_object_unref(decision);
    });
    return TRUE;
}

void GtkWindowHost::link_click_heard(GtkWin& w, JSCValue* message, bool settled) {
    const auto n = count_member(message, "n");
    auto& clicks = w.top_link_clicks;
    const auto it = std::ranges::find_if(clicks, [&](const TopLinkClick& c) { return c.n == n; });
    if (!n || it == clicks.end() || (settled && it->told)) return;
    // A prevented click stands for no load: a frame that the page then hands it gets nothing by it.
    if (bool_member(message, "prevented")) {
        clicks.erase(it);
        return;
    }
    note_address(*it, string_member(message, "address"));
    it->told = true;
    // A load asked about before the page's listeners were through is not the one the engine follows
    // for the click after them, unless they stopped the click before the top frame heard of it again:
    // it then hears of it only once the click's task is over.
    const auto asked = std::exchange(it->asked, std::nullopt);
    if (!settled || !asked || !goes_to(*it, asked->first)) return;
    const bool pages = press_landed_in_page(w, it->action);
    clicks.erase(it);
    // For the action the load was asked in, as the engine's block may have opened it for already.
    if (pages) open_for_action(w, asked->first, asked->second);
}

std::optional<std::uint64_t> GtkWindowHost::take_link_click(GtkWin& w, const std::string& uri,
                                                            std::uint64_t user_action) {
    auto& clicks = w.top_link_clicks;
    // The engine asks about a click's link as soon as the page's listeners are through with it: the
    // newest click they are through with first.
    for (auto it = clicks.rbegin(); it != clicks.rend(); ++it) {
        if (!it->told || !goes_to(*it, uri)) continue;
        const std::uint64_t action = it->action;
        clicks.erase(std::next(it).base());
        return action;
    }
    for (auto it = clicks.rbegin(); it != clicks.rend(); ++it) {
        if (it->told || !goes_to(*it, uri)) continue;
        it->asked = std::pair{uri, user_action};
        break;
    }
    return std::nullopt;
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
