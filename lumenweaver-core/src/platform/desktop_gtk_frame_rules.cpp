// The window's frame rules: the shell's script world in every frame of a window's pages, what it
// reports, and which frame (or page) a load or a move was asked by.
#include <algorithm>
#include <tuple>
#include <utility>

#include "platform/desktop_gtk_frame_rules.hpp"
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

void enable_navigation_events(WebKitSettings* settings) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* f = webkit_feature_list_get(all, i);
        if (std::string_view(webkit_feature_get_identifier(f)) == "NavigationAPI")
            webkit_settings_set_feature_enabled(settings, f, TRUE);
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

namespace {

// Run in a script world of the shell's own, at document start, in every frame that shows a document of
// a web or local page address: a page's script cannot reach it, and each frame's instance speaks for
// the frame it runs in. Every such frame says where the user's presses land: a press in a frame never
// reaches the documents around it.
//
// The empty documents every frame starts with, the documents the page writes into (about:blank and
// srcdoc frames) and data: and blob: documents get no instance: a script world in a document costs
// it a global object of its own, which on a page of many frames costs more than the page's own work.
// Their frames are confined by the top frame's instance instead: before a load of another origin
// than the page's goes ahead, the window asks it to sweep every document of the page's origin it can
// reach (lwSweep).
//
// A document of the top's origin is the page, whichever frame shows it. Its instance announces each
// navigation that the engine lets it hear of (its own frame's, and the top's or a frame's that a
// document of the page starts: the engine tells a document of a navigation only when its origin
// started it), and drops one the page cancelled. It also confines the page's frames of another
// origin: such an <iframe> gets a sandbox that allows everything but moving the top (one the page
// gave keeps its own tokens, less those); a frame of the page's origin keeps the page's own attribute,
// or none. The engine takes a frame's sandbox when a document of the frame is made, so the attribute
// is set as the frame is added or given an address, and by a frame of the page's origin as it starts
// to leave for another origin. Frames of another origin do no more: their sandbox passes to every
// frame inside them.
constexpr const char* kFramesScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumenweaverFrames;
  if (!channel) return;
  const post = (message) => { try { channel.postMessage(message); } catch (e) {} };
  const pressed = (event) => { if (event.isTrusted) post({ kind: 'press', origin: self.origin }); };
  for (const type of ['pointerdown', 'mousedown', 'keydown']) addEventListener(type, pressed, true);
  let topOrigin;
  try { topOrigin = window.top.origin; } catch (e) { return; }
  if (self.origin !== topOrigin) return;
  const announce = (event) => {
    const url = event.destination.url;
    post({ kind: 'navigate', url, origin: self.origin, top: window === window.top });
    if (event.signal) event.signal.addEventListener('abort', () => {
      if (event.defaultPrevented) post({ kind: 'cancelled', url });
    }, { once: true });
    const own = window.frameElement;
    if (own && own.localName === 'iframe' && !sameOrigin(url)) {
      confined(own).away = true;
      confine(own);
    }
  };
  if (typeof navigation === 'object' && navigation) navigation.addEventListener('navigate', announce);
  const sameOrigin = (url, base = document.baseURI) => {
    try {
      const u = new URL(url, base);
      return u.protocol === 'about:' || u.protocol === 'javascript:' || u.origin === topOrigin;
    } catch (e) { return true; }
  };
  const tokens = ['allow-downloads', 'allow-forms', 'allow-modals', 'allow-orientation-lock', 'allow-pointer-lock',
                  'allow-popups', 'allow-popups-to-escape-sandbox', 'allow-presentation', 'allow-same-origin',
                  'allow-scripts', 'allow-storage-access-by-user-activation'];
  const split = (value) => value.split(/[\t\n\f\r ]+/).filter((t) => t).map((t) => t.toLowerCase());
  // What the shell knows of a frame element, kept on the element in this world (every frame's
  // instance sees the same): the page's own sandbox, the one the shell set, and whether the frame's
  // next document comes from another origin than its address says.
  const confined = (el) => el.lwFrame || (el.lwFrame = { own: el.getAttribute('sandbox'), set: undefined, away: false });
  // The shell hears once per document that it holds a frame of another origin (again when the
  // document comes back from the back-forward cache).
  let toldForeign = false;
  addEventListener('pageshow', (event) => {
    if (event.persisted && toldForeign) post({ kind: 'foreign-frame', origin: self.origin });
  });
  const confine = (el) => {
    if (el.localName !== 'iframe' || el.namespaceURI !== 'http://www.w3.org/1999/xhtml') return;
    const state = confined(el);
    const current = el.getAttribute('sandbox');
    if (current !== state.set) state.own = current;
    // A frame without an address keeps the document it was made with, which the page may write into,
    // but that document may send it anywhere unannounced: where it goes from there is confined.
    const src = (el.getAttribute('src') || '').trim();
    const foreign = state.away || (state.own !== null && !split(state.own).includes('allow-same-origin')) ||
      (!el.hasAttribute('srcdoc') && (src === '' || src === 'about:blank' || !sameOrigin(src, el.baseURI)));
    const wanted = !foreign ? state.own
      : (state.own === null ? tokens : split(state.own).filter((t) => !t.startsWith('allow-top-navigation'))).join(' ');
    if (foreign && !toldForeign) {
      toldForeign = true;
      post({ kind: 'foreign-frame', origin: self.origin });
    }
    state.set = wanted;
    if (current !== wanted) {
      if (wanted === null) el.removeAttribute('sandbox');
      else el.setAttribute('sandbox', wanted);
    }
  };
  const confineAll = (node) => {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    confine(node);
    // Most added elements hold no other element; a search below each one (a collection the engine
    // keeps on each node it is asked of) would cost a page that adds many of them more than its own work.
    if (node.firstElementChild) for (const el of node.querySelectorAll('iframe')) confine(el);
  };
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type !== 'attributes') for (const node of r.addedNodes) confineAll(node);
      else if (r.attributeName === 'src' || r.attributeName === 'srcdoc') {
        if (r.target.lwFrame) r.target.lwFrame.away = false;
        confine(r.target);
      } else confine(r.target);
    }
  });
  // A frame whose server sent it on to another origin shows a document of that origin once it has
  // loaded: its later documents are confined. Only a frame this instance left unconfined has anything
  // to tell: reading the document of another (such as the empty one a frame just added shows, whose
  // load comes before the observer has seen the frame) would cost that document a global object of
  // this world.
  const loaded = (event) => {
    const el = event.target;
    if (el.localName !== 'iframe' || el.namespaceURI !== 'http://www.w3.org/1999/xhtml') return;
    if (!el.lwFrame || el.lwFrame.set !== el.lwFrame.own) return;
    if (el.contentDocument) return;
    confined(el).away = true;
    confine(el);
  };
  observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['sandbox', 'src', 'srcdoc'] });
  document.addEventListener('load', loaded, true);
  // The frames of every document of the page's origin that this one can reach, however deep, down to
  // the documents without an instance of their own. Only the top's instance sweeps: the window asks it
  // before a load of another origin goes ahead.
  const sweep = (doc, depth) => {
    for (const el of doc.querySelectorAll('iframe')) {
      confine(el);
      let inner = null;
      try { inner = el.contentDocument; } catch (e) {}
      if (inner && depth < 64) sweep(inner, depth + 1);
    }
  };
  if (window === window.top) globalThis.lwSweep = () => { sweep(document, 0); return true; };
})();)JS";
constexpr const char* kFramesWorld = "lumenweaver-frames";
constexpr const char* kFramesChannel = "lumenweaverFrames";
// The announced navigations kept at most: the step asks about each at once, unless the page's own
// handler cancelled it.
constexpr std::size_t kMaxPageNavigations = 16;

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

bool is_true(JSCValue* object, const char* name) {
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

bool frame_may_show(std::string_view url, std::string_view shown) {
    if (url == "about:srcdoc" || url.starts_with("data:")) return true;
    // A blob: address names the origin of the page that made it.
    if (!url.starts_with("blob:")) return false;
    const auto maker = origin_of(url.substr(5));
    return maker && maker == origin_of(shown);
}

void GtkWindowHost::watch_frames(WebKitUserContentManager* ucm, GtkWin* w) {
    // Documents of these addresses only: not about:blank, srcdoc, data: or blob: ones.
    static const char* const kWithAddress[] = {"http://*/*", "https://*/*", "lwui://*/*", nullptr};
    WebKitUserScript* us =
        webkit_user_script_new_for_world(kFramesScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFramesWorld, kWithAddress,
                                         nullptr);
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
        if (!of_the_shown_origin(*w, message)) w->foreign_press = w->user_actions;
    } else if (kind == "navigate") {
        auto url = string_member(message, "url");
        if (!url || !of_the_shown_origin(*w, message)) return;
        if (w->page_navigations.size() == kMaxPageNavigations) w->page_navigations.pop_front();
        w->page_navigations.push_back({w->user_actions, std::move(*url), is_true(message, "top")});
    } else if (kind == "foreign-frame") {
        if (of_the_shown_origin(*w, message)) w->foreign_frames = true;
    } else if (kind == "cancelled") {
        // The page's own navigate listener cancelled it: no load matches it, and one that already has
        // opens nothing.
        const auto url = string_member(message, "url");
        const auto same = [&](const GtkWin::PageNavigation& n) { return n.url == url; };
        if (const auto it = std::ranges::find_if(w->page_navigations, same); it != w->page_navigations.end())
            w->page_navigations.erase(it);
        for (auto& n : w->settling)
            if (same(n)) n.cancelled = true;
    }
}

gboolean GtkWindowHost::confine_then_use(GtkWin& w, WebKitPolicyDecision* decision) {
    g_object_ref(decision);
    // The view answers once the top frame has swept; the decision goes ahead whatever the answer (a
    // top frame without the instance, such as a page of no address, holds no frames to confine).
    webkit_web_view_evaluate_javascript(
        w.view, "typeof lwSweep === 'function' && lwSweep()", -1, kFramesWorld, nullptr, w.pending,
        [](GObject* view, GAsyncResult* result, gpointer p) {
            auto* decision = static_cast<WebKitPolicyDecision*>(p);
            GError* error = nullptr;
            if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                g_object_unref(v);
            const bool gone = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error) g_error_free(error);
            // A window that has gone lets its view drop the load.
            if (gone) webkit_policy_decision_ignore(decision);
            else webkit_policy_decision_use(decision);
            g_object_unref(decision);
        },
        decision);
    return TRUE;
}

void GtkWindowHost::open_once_settled(GtkWin& w, std::string uri, std::uint64_t action) {
    w.settling.push_back({action, std::move(uri), false, false});
    // The view answers in the order it was asked, after what its pages sent before.
    webkit_web_view_evaluate_javascript(
        w.view, "0", -1, kFramesWorld, nullptr, w.pending,
        [](GObject* view, GAsyncResult* result, gpointer p) {
            GError* error = nullptr;
            if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                g_object_unref(v);
            const bool gone = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error) g_error_free(error);
            if (gone) return;
            auto* w = static_cast<GtkWin*>(p);
            if (w->settling.empty()) return;
            GtkWin::PageNavigation n = std::move(w->settling.front());
            w->settling.pop_front();
            if (!n.cancelled) open_for_action(*w, n.url, n.action);
        },
        &w);
}

}  // namespace lwcore::gtk_desktop
