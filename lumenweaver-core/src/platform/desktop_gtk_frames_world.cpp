// The shell's script world in the top frame of a window's pages: the scripts a window gives its pages,
// the frames it confines (the sweep a load of another origin waits for), and what it reports.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/desktop_gtk_frame_rules.hpp"
#include "platform/desktop_gtk_roles.hpp"
#include "platform/desktop_gtk_window_scripts.hpp"

namespace lwcore::gtk_desktop {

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
// Whether the document that sent `message` is of the shown page's origin: only such a document
// speaks for the page.
bool of_the_shown_origin(const GtkWin& w, JSCValue* message) {
    const auto origin = string_member(message, "origin");
    const auto shown = origin_of(w.committed_uri);
    return origin && shown && origin_of(*origin) == shown;
}

}  // namespace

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
    else if (kind == "click" || kind == "clicked" || kind == "settled") {
        const auto n = count_member(message, "n");
        if (!n) return;
        auto address = string_member(message, "address");
        if (kind == "click") link_click_begins(*w, *n, std::move(address), bool_member(message, "map"));
        else link_click_heard(*w, *n, std::move(address), bool_member(message, "prevented"), kind == "settled");
    }
    // The page's outside moves so far, and those the engine asks about until its task is over, end
    // stopped, not refused.
    else if (kind == "stop") {
        w->outside_moves.clear();
        w->page_stopping = true;
    } else if (kind == "stopped") w->page_stopping = false;
}

void ask_top_frame(GtkWin& w, const std::string& script, std::function<void(bool gone, int answer)> then) {
    using Then = std::function<void(bool, int)>;
    // A plain script, not an async function: the page's process sends its answer as soon as it has
    // run it, where an async function's answer waits for the page's next turn of its microtasks, which
    // may come after the engine's question about the move of the press that followed (or after the
    // page's own work).
    webkit_web_view_evaluate_javascript(
        w.view, script.c_str(), static_cast<gssize>(script.size()), kFramesWorld, nullptr, w.pending,
        [](GObject* view, GAsyncResult* result, gpointer p) {
            const std::unique_ptr<Then> then(static_cast<Then*>(p));
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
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
    ask_top_frame(w, "typeof lwSweep === 'function' && lwSweep();", [decision](bool gone, int) {
        // A window that has gone lets its view drop the load.
        if (gone) webkit_policy_decision_ignore(decision);
        else webkit_policy_decision_use(decision);
        g_object_unref(decision);
    });
    return TRUE;
}

}  // namespace lwcore::gtk_desktop
