// What the shell's window costs a large page: the same pages loaded in the shell's real window (the
// GTK desktop's window host, with every script and setting it gives a workbench window) and in a plain
// web view of the same engine and web context with nothing injected, alternating run by run, under a
// private X server. Prints per page the median of each side over the rounds and window/plain (goal: at
// most 1.3).
//
//   window_bench                   the window against the plain view
//   window_bench SIDE...           other sides too (or instead): plain views with one part of what the
//                                  window adds, to see where its time goes (window_bench --list)
//
// LW_BENCH_ROUNDS sets the rounds (5), LW_BENCH_PAGES the pages (all, or a list such as
// frames,loaded-frames). A run times from the start of the load to the title the page sets once its
// load event has come and its layout is done. Then (page "click") the user's real click on a link of
// a page of 10,000 elements in the window, until the system's opener starts with its address.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_config/app_config.hpp"
#include "platform/desktop_gtk.hpp"
#include "platform/desktop_gtk_frame_rules.hpp"
#include "support/desktop_content.hpp"
#include "support/page_server.hpp"
#include "support/pointer_click.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "windows/bridge_scripts.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// ---- the pages ------------------------------------------------------------------------------------

// Sets the title the bench waits for once the load event has come and layout is done; `loop` is
// what the page timed of its own work.
constexpr const char* kDone =
    "addEventListener('load', () => { document.body.offsetHeight; document.title = 'done:' + loop.toFixed(1); });";

std::string append_page() {
    return std::string("<!doctype html><title>append</title><body><script>\n"
                       "const t0 = performance.now();\n"
                       "for (let i = 0; i < 100000; i++) {\n"
                       "  const d = document.createElement('div'); d.textContent = 'row ' + i; document.body.appendChild(d);\n"
                       "}\n"
                       "const loop = performance.now() - t0;\n") +
           kDone + "</script>";
}

std::string inner_html_page() {
    return std::string("<!doctype html><title>inner</title><body><script>\n"
                       "const t0 = performance.now();\n"
                       "const rows = [];\n"
                       "for (let i = 0; i < 100000; i++) rows.push('<div>row ' + i + '</div>');\n"
                       "document.body.innerHTML = rows.join('');\n"
                       "const loop = performance.now() - t0;\n") +
           kDone + "</script>";
}

// 1,000 clicks, each prevented, on the innermost of 10,000 nested elements inside a link, beside 2,000
// other links: a click whose path is long costs every listener of it a walk of that path.
std::string clicks_page() {
    return std::string("<!doctype html><title>clicks</title><body><script>\n"
                       "for (let i = 0; i < 2000; i++) {\n"
                       "  const a = document.createElement('a'); a.href = '/leaf?' + i; a.textContent = 'link ' + i;\n"
                       "  document.body.appendChild(a);\n"
                       "}\n"
                       "const link = document.createElement('a'); link.href = '/leaf';\n"
                       "let deep = link;\n"
                       "for (let i = 0; i < 10000; i++) deep = deep.appendChild(document.createElement('span'));\n"
                       "deep.textContent = 'deep';\n"
                       "document.body.appendChild(link);\n"
                       "document.addEventListener('click', (e) => e.preventDefault());\n"
                       "const t0 = performance.now();\n"
                       "for (let i = 0; i < 1000; i++) deep.click();\n"
                       "const loop = performance.now() - t0;\n") +
           kDone + "</script>";
}

// A link that sends no Referer to an outside address, filling the view with 10,000 elements of text:
// the user's click on it, from the press to the system browser.
std::string click_through_page(const std::string& outside) {
    return std::string("<!doctype html><title>click</title><meta name=\"referrer\" content=\"no-referrer\">"
                       "<body style=\"margin: 0\"><script>\n"
                       "const link = document.createElement('a'); link.href = '") + outside + "';\n"
                       "link.style.cssText = 'position: fixed; inset: 0; display: block; overflow: hidden';\n"
                       "for (let i = 0; i < 10000; i++) link.appendChild(document.createElement('span')).textContent = 'text ' + i + ' ';\n"
                       "document.body.appendChild(link);\n"
                       "const loop = 0;\n" +
           kDone + "</script>";
}

std::string frames_page(int count, bool with_address) {
    std::string page = "<!doctype html><title>frames</title><style>iframe{width:40px;height:30px}</style><body>";
    for (int i = 0; i < count; ++i)
        page += with_address ? "<iframe src=\"/leaf?" + std::to_string(i) + "\"></iframe>" : "<iframe></iframe>";
    page += "<script>const loop = 0;";
    page += kDone;
    page += "</script>";
    return page;
}

// Adds a frame inside an element and says whether it was given a sandbox.
constexpr const char* kCheckPage = "<!doctype html><title>check</title><body><script>\n"
                                   "const d = document.createElement('div');\n"
                                   "d.innerHTML = '<p><iframe></iframe></p>';\n"
                                   "document.body.appendChild(d);\n"
                                   "const loop = 0;\n"
                                   "addEventListener('load', () => { document.title = 'done:' + "
                                   "(d.querySelector('iframe').hasAttribute('sandbox') ? '1.0' : '0.0'); });\n"
                                   "</script>";

struct Page {
    std::string name;
    std::string path;
    bool own_loop = false;  // the page's own loop time is reported too
};

const std::vector<Page> kAllPages = {
    {"100 000 elements appended one by one", "/append", true},
    {"100 000 elements by one innerHTML", "/inner", false},
    {"2 000 frames", "/frames", false},
    {"200 frames of the page that load", "/loaded-frames", false},
    {"1 000 clicks through 10 000 nested elements", "/clicks", true},
};

// LW_BENCH_PAGES: the pages to load, by path without the slash (append,inner,frames,loaded-frames,clicks),
// and `click` for the click to the system browser.
std::vector<Page> chosen_pages() {
    const char* only = std::getenv("LW_BENCH_PAGES");
    if (!only || !*only) return kAllPages;
    const std::string list = std::string(",") + only + ",";
    std::vector<Page> out;
    for (const Page& p : kAllPages)
        if (list.find("," + p.path.substr(1) + ",") != std::string::npos) out.push_back(p);
    return out;
}

const std::vector<Page> kPages = chosen_pages();

// Whether LW_BENCH_PAGES (all unless set) takes the click-through page ("click").
bool click_chosen() {
    const char* only = std::getenv("LW_BENCH_PAGES");
    return !only || !*only || (std::string(",") + only + ",").find(",click,") != std::string::npos;
}

// ---- the sides: the shell's window, the plain view, and plain views with one part of the window -----

// The parts of the shell's frames script as it was when it ran in every frame, for the sides that
// take that design apart.
constexpr const char* kPress = R"JS(
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumenweaverFrames;
  if (!channel) return;
  const post = (message) => { try { channel.postMessage(message); } catch (e) {} };
  const pressed = (event) => { if (event.isTrusted) post({ kind: 'press', origin: location.origin }); };
  for (const type of ['pointerdown', 'mousedown', 'keydown']) addEventListener(type, pressed, true);
  if (window.top !== window) return;
)JS";
constexpr const char* kNavigate = R"JS(
  if (typeof navigation === 'object' && navigation)
    navigation.addEventListener('navigate', (event) => post({ kind: 'navigate', url: event.destination.url }));
)JS";
constexpr const char* kConfine = R"JS(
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
)JS";
// The walk below an added element as the window had it first: a collection for every element.
constexpr const char* kWalkEvery = R"JS(
  const confineAll = (node) => {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    confine(node);
    for (const el of node.getElementsByTagName('iframe')) confine(el);
  };
)JS";
// The walk as the window has it: none below an element without element children.
constexpr const char* kWalkLean = R"JS(
  const confineAll = (node) => {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    confine(node);
    if (node.firstElementChild) for (const el of node.querySelectorAll('iframe')) confine(el);
  };
)JS";
constexpr const char* kObserveAll = R"JS(
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') confine(r.target);
      else for (const node of r.addedNodes) confineAll(node);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['sandbox'] });
)JS";
constexpr const char* kObserveChildren = R"JS(
  new MutationObserver((records) => {
    for (const r of records) for (const node of r.addedNodes) confineAll(node);
  }).observe(document, { subtree: true, childList: true });
)JS";
constexpr const char* kObserveEmpty = R"JS(
  new MutationObserver(() => {}).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['sandbox'] });
)JS";

// The frames script run in the top frame only, watching every frame's document it can reach (for the
// presses in it and its own frames) as soon as the frame is added or loads.
constexpr const char* kReach = R"JS(
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumenweaverFrames;
  if (!channel) return;
  const post = (message) => { try { channel.postMessage(message); } catch (e) {} };
  const pressed = (event) => { if (event.isTrusted) post({ kind: 'press' }); };
  const tokens = ['allow-downloads', 'allow-forms', 'allow-modals', 'allow-orientation-lock', 'allow-pointer-lock',
                  'allow-popups', 'allow-popups-to-escape-sandbox', 'allow-presentation', 'allow-same-origin',
                  'allow-scripts', 'allow-storage-access-by-user-activation'];
  const topOrigin = self.origin;
  const sameOrigin = (url, base) => {
    try { const u = new URL(url, base); return u.protocol === 'about:' || u.origin === topOrigin; } catch (e) { return true; }
  };
  const confine = (el) => {
    const src = (el.getAttribute('src') || '').trim();
    const foreign = !el.hasAttribute('srcdoc') && (src === '' || src === 'about:blank' || !sameOrigin(src, el.baseURI));
    if (!foreign) return;
    const own = el.getAttribute('sandbox');
    const kept = own === null ? tokens
      : own.split(/[\t\n\f\r ]+/).filter((t) => t && !t.toLowerCase().startsWith('allow-top-navigation'));
    if (own !== kept.join(' ')) el.setAttribute('sandbox', kept.join(' '));
  };
  const watched = new WeakSet();
  const reach = (el) => { const doc = el.contentDocument; if (doc) watch(doc); };
  const visit = (el) => {
    if (el.localName !== 'iframe' || el.namespaceURI !== 'http://www.w3.org/1999/xhtml') return;
    confine(el);
    reach(el);
  };
  const added = (node) => {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    visit(node);
    if (node.firstElementChild) for (const el of node.querySelectorAll('iframe')) visit(el);
  };
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') visit(r.target);
      else for (const node of r.addedNodes) added(node);
    }
  });
  const loaded = (event) => { if (event.target.localName === 'iframe') reach(event.target); };
  const watch = (doc) => {
    if (watched.has(doc)) return;
    watched.add(doc);
    for (const type of ['pointerdown', 'mousedown', 'keydown']) doc.addEventListener(type, pressed, true);
    observer.observe(doc, { subtree: true, childList: true, attributes: true, attributeFilter: ['sandbox', 'src', 'srcdoc'] });
    doc.addEventListener('load', loaded, true);
    for (const el of doc.querySelectorAll('iframe')) visit(el);
  };
  watch(document);
)JS";

std::string wrapped(std::initializer_list<const char*> parts) {
    std::string s = "(() => {";
    for (const char* p : parts) s += p;
    return s + "})();";
}

struct Variant {
    const char* name;
    const char* what;
    std::string script;            // empty: none
    bool all_frames = true;        // the script in every frame, else the top frame's only
    bool navigation_api = false;   // the engine's navigation events on
    bool developer_extras = false;
    bool page_scripts = false;     // the shell's page and window scripts (top frame, page world)
    bool own_world = true;         // the script in a world of its own, else the page's
    bool channel = true;           // the frames channel registered (in the script's world)
    std::vector<const char*> only; // the script only in documents of these address patterns
    bool not_shown_origin = false; // nor in documents of the loaded pages' origin
};

std::vector<Variant> variants() {
    const std::string shell = wrapped({kPress, kNavigate, kConfine, kWalkEvery, kObserveAll});
    return {
        {"plain", "a plain web view, nothing injected", ""},
        {"window", "the shell's window", ""},
        {"frames", "the frames script as it was first, in every frame (a search below every added element), and settings",
         shell, true, true, true},
        {"frames-top", "the frames script in the top frame only", shell, false, true, true},
        {"world-all", "an empty script in the script world of every frame", "0;", true},
        {"press-all", "the press listeners only, every frame", wrapped({kPress}), true},
        {"no-observer", "the frames script without its observer", wrapped({kPress, kNavigate, kConfine, kWalkEvery}), true,
         true, true},
        {"observer-children", "the observer without attributes",
         wrapped({kPress, kNavigate, kConfine, kWalkEvery, kObserveChildren}), true, true, true},
        {"observer-empty", "an observer that does nothing, same options, top only", wrapped({kPress, kObserveEmpty}), false},
        {"navigation-api", "the engine's navigation events on, nothing injected", "", true, true},
        {"developer-extras", "the developer extras on, nothing injected", "", true, false, true},
        {"page-scripts", "the shell's page scripts only", "", true, false, false, true},
        {"lean-walk", "the frames script as it was when it ran in every frame (a narrowed walk), and its settings",
         wrapped({kPress, kNavigate, kConfine, kWalkLean, kObserveAll}), true, true, true},
        {"observer-empty-all", "an observer that does nothing, same options, top only, and the press listeners in all",
         wrapped({kPress, kObserveEmpty}), true},
        {"http-frames-no-navigation-api",
         "the frames script (lean walk) only in http(s) documents, the engine's navigation events off",
         wrapped({kPress, kConfine, kWalkLean, kObserveAll}), true, false, true, false, true, true, {"http://*/*", "https://*/*"}},
        {"other-origin-frames", "as http-frames-no-navigation-api, and no script in documents of the page's origin but the top's",
         wrapped({kPress, kConfine, kWalkLean, kObserveAll}), true, false, true, false, true, true, {"http://*/*", "https://*/*"},
         true},
        {"other-origin-frames-unconfined", "as other-origin-frames, with an observer that sandboxes nothing",
         wrapped({kPress, kObserveEmpty}), true, false, true, false, true, true, {"http://*/*", "https://*/*"}, true},
        {"world-bare", "an empty script in the world of every frame, no channel", "0;", true, false, false, false, true,
         false},
        {"press-page-world", "the press listeners in every frame, in the page's world", wrapped({kPress}), true, false, false,
         false, false},
        {"press-http", "the press listeners in every frame of an http(s) address", wrapped({kPress}), true, false, false,
         false, true, true, {"http://*/*", "https://*/*"}},
        {"top-reach", "the top frame's world only, watching from there every frame's document it can reach, at once",
         wrapped({kReach}), false, false, true, true},
    };
}

// A side: how a fresh view of it is opened (ready is called with its web view once it shows
// about:blank), how a load is started on it and how it is closed; and its figures by page.
struct Side {
    std::string name;
    std::function<void(std::function<void(WebKitWebView*)> ready)> open;
    std::function<void(const std::string&)> load;
    std::function<void()> close;
    std::map<std::string, std::vector<double>> load_ms, loop_ms, cpu_ms;
};

WebKitWebView* find_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    WebKitWebView* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

GtkWidget* toplevel_titled(const char* title) {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l && !found; l = l->next)
        if (const char* t = gtk_window_get_title(GTK_WINDOW(l->data)); t && std::string_view(t) == title)
            found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

// A plain view in its own toplevel, in the window's web context, with the variant's additions.
WebKitWebView* plain_view(WebKitWebContext* context, const Variant& v, const lwcore::DesktopContent& content,
                          const std::vector<std::string>& window_scripts, const std::string& shown_origin) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!v.script.empty()) {
        std::vector<const char*> only = v.only;
        if (!only.empty()) only.push_back(nullptr);
        const char* const* allow = only.empty() ? nullptr : only.data();
        const std::string blocked_pattern = shown_origin + "/*";
        const char* blocked[] = {blocked_pattern.c_str(), nullptr};
        const auto frames = v.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        const auto add = [&](const char* source, WebKitUserContentInjectedFrames where, const char* const* block) {
            WebKitUserScript* us =
                v.own_world ? webkit_user_script_new_for_world(source, where, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                               "lumenweaver-frames", allow, block)
                            : webkit_user_script_new(source, where, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, block);
            webkit_user_content_manager_add_script(ucm, us);
            webkit_user_script_unref(us);
        };
        if (v.not_shown_origin) {
            // The top frame's instance everywhere, the frames' only outside the shown origin.
            add(v.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
            const std::string frames_only = "if (window.top !== window) " + v.script;
            add(frames_only.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, blocked);
        } else {
            add(v.script.c_str(), frames, nullptr);
        }
        if (v.channel && v.own_world)
            webkit_user_content_manager_register_script_message_handler_in_world(ucm, "lumenweaverFrames", "lumenweaver-frames");
        else if (v.channel)
            webkit_user_content_manager_register_script_message_handler(ucm, "lumenweaverFrames");
    }
    if (v.page_scripts) {
        std::vector<std::string> all = content.page_scripts;
        all.insert(all.end(), window_scripts.begin(), window_scripts.end());
        for (const std::string& s : all) {
            WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(ucm, us);
            webkit_user_script_unref(us);
        }
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (v.navigation_api) lwcore::gtk_desktop::set_engine_feature(settings, "NavigationAPI", true);
    if (v.developer_extras) webkit_settings_set_enable_developer_extras(settings, TRUE);
    GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(top), 1440, 900);
    gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(view));
    gtk_widget_show_all(top);
    return view;
}

// CPU milliseconds used so far by this process and by each process below it (the web, network and
// other helper processes the engine starts), by process id: on a busy machine the work of a run
// is steadier than the time it takes.
std::map<int, double> cpu_ms_of_tree() {
    static const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::map<int, std::vector<int>> children;
    std::map<int, double> own;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // The fields after the command name, which may hold spaces and parentheses itself.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state, skip;
        int ppid = 0;
        fields >> state >> ppid;
        for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
        double utime = 0, stime = 0;
        fields >> utime >> stime;
        const int pid = std::atoi(name.c_str());
        children[ppid].push_back(pid);
        own[pid] = (utime + stime) * tick_ms;
    }
    std::map<int, double> tree;
    std::vector<int> todo = {static_cast<int>(::getpid())};
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        tree[pid] = own[pid];
        for (int c : children[pid]) todo.push_back(c);
    }
    return tree;
}

// The CPU time the processes of `now` used since `before` (a process that ended between them, such
// as the web process of the view closed before, counts nothing).
double cpu_ms_since(const std::map<int, double>& before, const std::map<int, double>& now) {
    double sum = 0;
    for (const auto& [pid, ms] : now) {
        const auto it = before.find(pid);
        sum += ms - (it == before.end() ? 0 : it->second);
    }
    return sum;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs the rounds one load after another on the loop. Each run opens a fresh view of its side (a
// window's history and web process are then the same for every run), times the load of the page to
// its done title, and closes the view.
class Schedule {
public:
    Schedule(std::vector<Side>& sides, std::string base, int rounds, std::function<void(int)> finish)
        : sides_(sides), base_(std::move(base)), finish_(std::move(finish)) {
        for (int r = 0; r < rounds; ++r)
            for (const Page& p : kPages)
                for (std::size_t i = 0; i < sides.size(); ++i)
                    // Each side goes first in some rounds.
                    steps_.push_back({(i + static_cast<std::size_t>(r)) % sides.size(), &p, r});
    }

    void start() { next(); }

private:
    struct Step {
        std::size_t side;
        const Page* page;
        int round;
    };

    void next() {
        if (at_ == steps_.size()) return finish_(0);
        sides_[steps_[at_].side].open([this](WebKitWebView* view) { begin(view); });
    }

    void begin(WebKitWebView* view) {
        const Step& s = steps_[at_];
        view_ = view;
        title_handler_ = g_signal_connect(view, "notify::title", G_CALLBACK(on_title), this);
        started_ = Clock::now();
        cpu_started_ = cpu_ms_of_tree();
        sides_[s.side].load(base_ + s.page->path + "?run=" + std::to_string(at_));
        watchdog_ = g_timeout_add_seconds(300, on_timeout, this);
    }

    static void on_title(WebKitWebView* view, GParamSpec*, gpointer p) {
        auto* self = static_cast<Schedule*>(p);
        const char* title = webkit_web_view_get_title(view);
        if (!title || std::string_view(title).substr(0, 5) != "done:") return;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - self->started_).count();
        const double cpu = cpu_ms_since(self->cpu_started_, cpu_ms_of_tree());
        g_signal_handler_disconnect(view, self->title_handler_);
        g_source_remove(self->watchdog_);
        const Step& s = self->steps_[self->at_];
        Side& side = self->sides_[s.side];
        side.load_ms[s.page->path].push_back(ms);
        side.loop_ms[s.page->path].push_back(std::strtod(title + 5, nullptr));
        side.cpu_ms[s.page->path].push_back(cpu);
        std::fprintf(stderr, "  round %d  %-18s %-40s %8.0f ms  cpu %8.0f ms\n", s.round + 1, side.name.c_str(),
                     s.page->name.c_str(), ms, cpu);
        side.close();
        ++self->at_;
        // A moment for the view just closed to go before the next opens.
        g_timeout_add(300, [](gpointer q) -> gboolean {
            static_cast<Schedule*>(q)->next();
            return G_SOURCE_REMOVE;
        }, self);
    }

    static gboolean on_timeout(gpointer p) {
        std::fprintf(stderr, "window_bench: a load gave no done title within 300 s\n");
        static_cast<Schedule*>(p)->finish_(1);
        return G_SOURCE_REMOVE;
    }

    std::vector<Side>& sides_;
    std::string base_;
    std::function<void(int)> finish_;
    std::vector<Step> steps_;
    std::size_t at_ = 0;
    WebKitWebView* view_ = nullptr;
    gulong title_handler_ = 0;
    Clock::time_point started_;
    std::map<int, double> cpu_started_;
    guint watchdog_ = 0;
};

// The user's real click (through the X server) on the link of the click-through page in the shell's
// window, from the button's release until the system's opener starts with the link's address: a
// stand-in opener on the desktop's PATH notes the wall clock as it starts. One fresh window a round.
class ClickToBrowser {
public:
    ClickToBrowser(std::function<Side()> make_side, std::string url, std::filesystem::path noted, int rounds,
                   std::function<void(int)> finish)
        : make_side_(std::move(make_side)), url_(std::move(url)), noted_(std::move(noted)), rounds_(rounds),
          finish_(std::move(finish)) {}

    void start() { next(); }
    const std::vector<double>& ms() const { return ms_; }

private:
    void next() {
        if (static_cast<int>(ms_.size()) == rounds_) return finish_(0);
        side_ = make_side_();
        side_.open([this](WebKitWebView* view) {
            view_ = view;
            title_handler_ = g_signal_connect(view, "notify::title", G_CALLBACK(on_title), this);
            side_.load(url_ + "?run=" + std::to_string(ms_.size()));
        });
    }

    static void on_title(WebKitWebView* view, GParamSpec*, gpointer p) {
        auto* self = static_cast<ClickToBrowser*>(p);
        const char* title = webkit_web_view_get_title(view);
        if (!title || std::string_view(title).substr(0, 5) != "done:") return;
        g_signal_handler_disconnect(view, self->title_handler_);
        // A moment for the window to be drawn and settle before the click.
        g_timeout_add(500, click, self);
    }

    static long long now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    }

    std::vector<long long> noted() const {
        std::vector<long long> out;
        std::ifstream in(noted_);
        for (long long t; in >> t;) out.push_back(t);
        return out;
    }

    static gboolean click(gpointer p) {
        auto* self = static_cast<ClickToBrowser*>(p);
        GtkWidget* w = GTK_WIDGET(self->view_);
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
        if (!gtk_widget_get_has_window(w)) {
            GtkAllocation a;
            gtk_widget_get_allocation(w, &a);
            x += a.x;
            y += a.y;
        }
        self->before_ = self->noted().size();
        self->released_ns_ = 0;
        // On the text of one of the elements, from a thread of its own: the click pauses between its
        // steps as a hand does, while the window goes on hearing them. Timed from the release.
        self->clicker_ = std::thread([self, x, y] {
            const bool clicked = lwcore::test::click_on_screen(x + 60, y + 100);
            self->released_ns_ = clicked ? now_ns() : -1;
        });
        g_timeout_add(2, check, self);
        return G_SOURCE_REMOVE;
    }

    static gboolean check(gpointer p) {
        auto* self = static_cast<ClickToBrowser*>(p);
        const long long released = self->released_ns_;
        if (released == 0) return G_SOURCE_CONTINUE;
        if (self->clicker_.joinable()) self->clicker_.join();
        if (released < 0) {
            std::fprintf(stderr, "window_bench: no XTEST click\n");
            self->finish_(1);
            return G_SOURCE_REMOVE;
        }
        const auto times = self->noted();
        if (times.size() <= self->before_) {
            if (now_ns() - released < 30'000'000'000LL) return G_SOURCE_CONTINUE;
            std::fprintf(stderr, "window_bench: the click opened nothing within 30 s\n");
            self->finish_(1);
            return G_SOURCE_REMOVE;
        }
        const double ms = static_cast<double>(times.back() - released) / 1e6;
        self->ms_.push_back(ms);
        std::fprintf(stderr, "  round %zu  window             click to the system browser              %8.1f ms\n",
                     self->ms_.size(), ms);
        self->side_.close();
        g_timeout_add(300, [](gpointer q) -> gboolean {
            static_cast<ClickToBrowser*>(q)->next();
            return G_SOURCE_REMOVE;
        }, self);
        return G_SOURCE_REMOVE;
    }

    std::function<Side()> make_side_;
    std::string url_;
    std::filesystem::path noted_;
    int rounds_;
    std::function<void(int)> finish_;
    Side side_;
    WebKitWebView* view_ = nullptr;
    gulong title_handler_ = 0;
    std::size_t before_ = 0;
    std::thread clicker_;
    std::atomic<long long> released_ns_{0};
    std::vector<double> ms_;
};

void print_results(const std::vector<Side>& sides, int rounds) {
    std::printf("\nmedian ms of %d runs (load start to the page's done title)\n", rounds);
    std::printf("%-44s", "page");
    for (const Side& s : sides) std::printf(" %12s", s.name.c_str());
    std::printf("   /plain\n");
    const Side* plain = nullptr;
    for (const Side& s : sides)
        if (s.name == "plain") plain = &s;
    const auto row = [&](const std::string& label, const std::map<std::string, std::vector<double>> Side::*figures,
                         const std::string& path) {
        std::printf("%-44s", label.c_str());
        for (const Side& s : sides) std::printf(" %12.0f", median((s.*figures).at(path)));
        if (plain)
            for (const Side& s : sides)
                if (&s != plain)
                    std::printf("  %s %.2f", s.name.c_str(), median((s.*figures).at(path)) / median((plain->*figures).at(path)));
        std::printf("\n");
    };
    for (const Page& p : kPages) {
        row(p.name, &Side::load_ms, p.path);
        if (p.own_loop) row("  of which the page's own loop", &Side::loop_ms, p.path);
        row("  CPU time of all processes", &Side::cpu_ms, p.path);
    }
    std::printf("(goal: window/plain at most 1.30 on each page)\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* rounds_env = std::getenv("LW_BENCH_ROUNDS");
    const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 5);
    const std::vector<Variant> all = variants();
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--list" || a == "-h" || a == "--help") {
            std::printf("sides (default: window plain):\n");
            for (const Variant& v : all) std::printf("  %-18s %s\n", v.name, v.what);
            return 0;
        }
        if (std::ranges::none_of(all, [&](const Variant& v) { return a == v.name; })) {
            std::fprintf(stderr, "window_bench: no side named %s (try --list)\n", a.c_str());
            return 2;
        }
        wanted.push_back(a);
    }
    if (wanted.empty()) wanted = {"window", "plain"};
    if (std::ranges::find(wanted, "plain") == wanted.end()) wanted.push_back("plain");

    lwcore::test::DesktopSession session("lw-window-bench");
    if (session.display().empty()) {
        std::fprintf(stderr, "window_bench: Xvfb did not start\n");
        return 1;
    }
    const std::string leaf = "<!doctype html><title>leaf</title><p>leaf</p>";
    std::map<std::string, std::string> pages = {{"/append", append_page()},
                                                {"/inner", inner_html_page()},
                                                {"/frames", frames_page(2000, false)},
                                                {"/loaded-frames", frames_page(200, true)},
                                                {"/clicks", clicks_page()},
                                                {"/click-through", click_through_page("https://127.0.0.1:49151/away")},
                                                {"/leaf", leaf},
                                                {"/check", kCheckPage}};
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> headers;
    for (const auto& [path, body] : pages) headers[path] = {{"Cache-Control", "no-store"}};
    lwcore::test::PageServer server(pages, lwcore::test::PageHeaders(headers));
    if (server.port() == 0) {
        std::fprintf(stderr, "window_bench: the page server did not start\n");
        return 1;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    auto context = std::make_shared<const lwcore::AppContext>(lwcore::build_context(lwcore::PageSet::embedded()));
    // The system's opener that the window starts is a stand-in that notes when it started.
    const fdn::test::TempDir opener_dir("lw-window-bench-opener");
    const auto noted = opener_dir.path() / "opened";
    {
        const auto opener = opener_dir.path() / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\ndate +%s%N >> '" << noted.string() << "'\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    setenv("PATH", (opener_dir.path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    const auto content = lwcore::test::shown_content(*context);
    auto made = lwcore::make_gtk_desktop(content);
    if (!made) {
        std::fprintf(stderr, "window_bench: %s\n", made.error().text.c_str());
        return 1;
    }
    lwcore::Desktop& desktop = **made;
    // What the shell gives a workbench window.
    const std::vector<std::string> window_scripts = {std::string(lwcore::confirm_dialog_script()),
                                                     lwcore::bridge_init_script("0.0.0")};

    std::vector<Side> sides;
    std::unique_ptr<Schedule> schedule;
    std::unique_ptr<ClickToBrowser> clicking;
    int outcome = 0;
    // The windows opened and not yet shown about:blank, by label.
    std::map<std::string, std::function<void(WebKitWebView*)>> opening;
    int opened = 0;
    desktop.set_window_event_handler([&](const lwcore::DesktopRoles&, lwcore::WindowEvent& ev) {
        if (ev.kind != lwcore::WindowEventKind::PageLoaded) return;
        const auto it = opening.find(ev.label);
        if (it == opening.end()) return;
        auto ready = std::move(it->second);
        opening.erase(it);
        WebKitWebView* view = find_view(toplevel_titled(ev.label.c_str()));
        if (!view) {
            std::fprintf(stderr, "window_bench: the shell's window has no web view\n");
            outcome = 1;
            return desktop.exit(1);
        }
        ready(view);
    });
    const auto window_side = [&] {
        Side side{"window"};
        auto label = std::make_shared<std::string>();
        side.open = [&, label](std::function<void(WebKitWebView*)> ready) {
            *label = "window-bench-" + std::to_string(++opened);
            // What the shell gives a workbench window.
            lwcore::WindowOptions o{*label, "about:blank", *label, 1440, 900};
            o.scripts = window_scripts;
            o.native_drag_drop = false;
            o.on_new_window = [](const lwcore::DesktopRoles&, const std::string&, const std::string&) {};
            opening[*label] = std::move(ready);
            if (auto created = desktop.create_window(o); !created) {
                std::fprintf(stderr, "window_bench: %s\n", created.error().text.c_str());
                outcome = 1;
                desktop.exit(1);
            }
        };
        side.load = [&, label](const std::string& url) { (void)desktop.navigate(*label, url); };
        side.close = [&, label] { desktop.close_window(*label); };
        return side;
    };
    const auto plain_side = [&](const Variant& v) {
        Side side{v.name};
        auto view = std::make_shared<WebKitWebView*>(nullptr);
        side.open = [&, view, v](std::function<void(WebKitWebView*)> ready) {
            // The desktop's views share the engine's default web context; so do these.
            *view = plain_view(webkit_web_context_get_default(), v, *content, window_scripts, base);
            auto* waiting = new std::function<void(WebKitWebView*)>(std::move(ready));
            g_signal_connect(*view, "load-changed", G_CALLBACK(+[](WebKitWebView* w, WebKitLoadEvent e, gpointer p) {
                if (e != WEBKIT_LOAD_FINISHED) return;
                g_signal_handlers_disconnect_by_data(w, p);
                auto* ready = static_cast<std::function<void(WebKitWebView*)>*>(p);
                (*ready)(w);
                delete ready;
            }), waiting);
            webkit_web_view_load_uri(*view, "about:blank");
        };
        side.load = [view](const std::string& url) { webkit_web_view_load_uri(*view, url.c_str()); };
        side.close = [view] { gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(*view))); };
        return side;
    };
    Side checker;
    std::function<void(bool)> checked = [&](bool confined) {
        checker.close();
        if (confined) return schedule->start();
        std::fprintf(stderr, "window_bench: the window left a frame inside an added element without its sandbox\n");
        outcome = 1;
        desktop.exit(1);
    };
    const int code = desktop.run([&](lwcore::Desktop&, lwcore::RunEvent& ev) {
        // Closing a run's window closes the last one: the bench goes on.
        if (ev.kind == lwcore::RunEventKind::ExitRequested && !ev.exit_code) ev.prevent_exit = true;
        if (ev.kind != lwcore::RunEventKind::Ready) return;
        for (const std::string& name : wanted) {
            const Variant& v = *std::ranges::find_if(all, [&](const Variant& x) { return name == x.name; });
            sides.push_back(name == "window" ? window_side() : plain_side(v));
        }
        const auto finish = [&](int c) {
            outcome = c;
            desktop.exit(c);
        };
        clicking = std::make_unique<ClickToBrowser>(window_side, base + "/click-through", noted, rounds, finish);
        schedule = std::make_unique<Schedule>(sides, base, rounds, [&](int c) {
            if (c == 0 && click_chosen()) return clicking->start();
            finish(c);
        });
        // First, that the window measured still confines a frame inside an element the page adds: a
        // window without its frames rules would be fast for nothing.
        checker = window_side();
        checker.open([&](WebKitWebView* view) {
            g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* w, GParamSpec*, gpointer p) {
                const char* title = webkit_web_view_get_title(w);
                if (!title || std::string_view(title).substr(0, 5) != "done:") return;
                g_signal_handlers_disconnect_by_data(w, p);
                (*static_cast<std::function<void(bool)>*>(p))(std::string_view(title) == "done:1.0");
            }), &checked);
            checker.load(base + "/check");
        });
    });
    if (code != 0 || outcome != 0) return code ? code : outcome;
    std::printf("pages from %s, %d rounds, sides alternating run by run\n", base.c_str(), rounds);
    print_results(sides, rounds);
    if (click_chosen()) {
        std::vector<double> ms = clicking->ms();
        std::printf("%-44s %12.1f   (the window alone, median ms of %d clicks)\n",
                    "click to the system browser, 10 000 elements", median(ms), rounds);
    }
    return 0;
}
