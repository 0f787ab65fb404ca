// Where a window's pages may go: the navigation step, the new-window requests, and the page's own
// outside moves that the engine's block stopped.
#include <algorithm>
#include <iterator>
#include <string>

#include "platform/desktop_gtk_frame_rules.hpp"
#include "platform/desktop_gtk_presses.hpp"
#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

namespace {
// The page's outside moves let go into the engine's block that are remembered at most.
constexpr std::size_t kMaxOutsideMoves = 16;
}  // namespace

gboolean GtkWindowHost::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Only here is it known which frame a load is for. A frame never moves its top window: the
        // page the window would show next must be the shown page's own choice, or the shell's.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        if (shell_window_may_show(webkit_uri_request_get_uri(request)) && started_by_the_top_page(*w, request))
            return FALSE;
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
    // Whether a document of the page asked for this load itself: the request names the asking
    // document's origin as its Referer, which no other origin can send, or names nobody (a page may
    // send none); and the next hop of a load of the top frame under way (the engine names the frame a
    // hop is for once the load has gone out, when it can). Whether the user's action was the page's is
    // asked apart, and whether an outside move is the top frame's the engine's block tells (below).
    bool pages_own = false;
    const char* referer = header_of(request, "Referer");
    const bool names_the_page_or_nobody = !referer || !*referer || origin_of(referer) == origin_of(w->committed_uri);
    if (webkit_navigation_action_is_redirect(action)) {
        // A hop keeps the Referer its load started with: a load another origin started stays its own.
        const char* dest = header_of(request, "Sec-Fetch-Dest");
        const char* loading = webkit_web_view_get_uri(view);
        pages_own = webkit_web_view_is_loading(view) && loading && uri == loading &&
                    (!dest || std::string_view(dest) == "document") && names_the_page_or_nobody;
    } else {
        pages_own = names_the_page_or_nobody;
    }
    // Whether the user's action is the page's waits for where its press landed.
    if (!from_shell && by_user && pages_own && is_external_web_url(uri) && wait_for_press(*w, decision)) return TRUE;
    return decide_navigation(w, decision, from_shell, pages_own, w->user_actions);
}

gboolean GtkWindowHost::decide_navigation(GtkWin* w, WebKitPolicyDecision* decision, bool from_shell,
                                          bool pages_own, std::uint64_t user_action) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    // The user's action is the page's unless the press landed elsewhere.
    const bool pages_action =
        webkit_navigation_action_is_user_gesture(action) && !press_was_elsewhere(*w, user_action);
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    if (!from_shell && same_document(uri, w->committed_uri) && !asked_by_the_shown_origin_or_nobody(*w, request)) {
        // Another origin's frame sets the top's fragment. The engine waits for this answer only when
        // the user acts; frames of the page cannot get here by themselves (they are confined).
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
        // A move through the history does not say which frame asked for it, and a frame of another
        // origin may ask for one (history is shared, and no sandbox keeps it out): while the page
        // shows such a frame, its history moves when the page asked for a move (it said so just
        // before), or on the page's own user action.
        const bool pages_call = w->page_traversals > 0;
        if (pages_call) --w->page_traversals;
        if (w->foreign_frames && !pages_call && !pages_action) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    if (!from_shell && w->on_navigation) {
        // A copy: the handler may change the windows.
        auto handler = w->on_navigation;
        if (!handler(roles_of(w->table->desktop), w->label, uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    if (shell_window_may_show(uri)) {
        // A load of another origin may be a frame's in a document of the page that the top frame does
        // not watch (a frame of the page, or one the page wrote into), whose frames only its sweep
        // confines: it goes ahead once that sweep is done.
        const auto target = origin_of(uri);
        if (!from_shell && target && !w->committed_uri.empty() && target != origin_of(w->committed_uri))
            return confine_then_use(*w, decision);
        return FALSE;
    }
    // What the page made itself shows in a frame; the top frame's own response step refuses it there.
    if (frame_may_show(uri, w->committed_uri)) return FALSE;
    // Shell windows never leave the local page origin and loopback services, and never open
    // webviews of their own: a web address the page itself goes to during the user's action goes to
    // the system browser, anything else is dropped. A frame's load opens nothing, and nor does a move
    // of the top frame on a press that landed elsewhere. Only the user's action hands a web address
    // to the system browser, and one action at most once (a page may move itself several times within
    // the time its click counts as the user's).
    if (pages_own && is_external_web_url(uri) && kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action) && !webkit_navigation_action_is_redirect(action)) {
        // A link that a click in the top document went through, which the page did not prevent: the
        // top frame told the window so before the engine asked. It is the page's own when it names
        // nobody as its Referer too, and opens for the action of the press that made the click, if
        // that press landed in the page, however long the page's listeners took and whatever the
        // user pressed meanwhile. A link that names the page opens below.
        const auto clicked = take_link_click(*w, uri, user_action);
        const char* named = header_of(request, "Referer");
        if (clicked && (!named || !*named) && press_landed_in_page(*w, *clicked)) {
            webkit_policy_decision_ignore(decision);
            open_for_action(*w, uri, *clicked);
            return TRUE;
        }
    }
    if (pages_own && pages_action && is_external_web_url(uri)) {
        // The next hop of the top frame's load is the top's, and a link or a form that a document of
        // the page followed (in the top or in a frame of the page) is never a frame's load: it opens now.
        if (webkit_navigation_action_is_redirect(action) || followed_by_the_page(*w, action, user_action)) {
            webkit_policy_decision_ignore(decision);
            open_for_action(*w, uri, user_action);
            return TRUE;
        }
        // Anything else (a script's move, a link of a frame that a script clicked and that names
        // nobody, or a frame the page added) goes on into the engine's block, where only a load of the
        // top frame fails where the window hears of it (on_load_failed). Without the block it is
        // dropped, and so is one the page has just stopped.
        if (w->table->outside_rules && !w->page_stopping) {
            if (w->outside_moves.size() == kMaxOutsideMoves) w->outside_moves.erase(w->outside_moves.begin());
            w->outside_moves.emplace_back(uri, user_action);
            return FALSE;
        }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkWindowHost::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    // The newest move to the address: the block stops a frame's load as well, which is never heard of
    // here, and a frame may have asked for the same address in an earlier action (one that the page
    // handed an earlier click), whose move stays behind.
    auto& moves = w->outside_moves;
    const auto newest =
        std::ranges::find_if(moves.rbegin(), moves.rend(), [&](const auto& m) { return m.first == uri; });
    if (newest == moves.rend()) return FALSE;
    const std::uint64_t action = newest->second;
    moves.erase(std::next(newest).base());
    // The shown page stays, and the load's end is no page load.
    w->refused_load = true;
    open_for_action(*w, uri, action);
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

}  // namespace lwcore::gtk_desktop
