// The headless desktop's windows: records of what a window would show, each change a log line.
#include "platform/desktop_headless.hpp"

namespace lwcore {

namespace {

// The <title> of a served local page: the headless stand-in for the title a webview renders.
std::string page_title(const DesktopContent& content, std::string_view url, const std::string& fallback) {
    auto key = local_page_key(url);
    // A URL that is no local page, or content without a page server, leaves the caller's fallback
    // as the title.
    if (!key || !content.serve_page) return fallback;
    auto page = content.serve_page(*key);
    // Two levels can be empty: no answer at all, or an answer that holds no page.
    if (!page || !page->has_value()) return fallback;
    const std::string& body = (*page)->body;
    auto open = body.find("<title>");
    auto close = body.find("</title>");
    // The tags are matched literally, so a <title> with attributes or in capitals gives the
    // fallback. The order check keeps the length below from wrapping around.
    if (open == std::string::npos || close == std::string::npos || close < open) return fallback;
    // 7 is the length of "<title>": in "<title>Hi</title>" open is 0 and close is 9, so 2
    // characters are taken from position 7.
    return body.substr(open + 7, close - open - 7);
}

}  // namespace

fdn::Result<void> HeadlessWindowHost::create_window(const WindowOptions& options) {
    // All the checks come before the first change, so a refused window leaves no record and no log
    // line.
    if (options.label.empty()) return fdn::fail("a window needs a label");
    if (t_.windows.contains(options.label)) return fdn::fail("a window labelled " + options.label + " already exists");
    if (!shell_window_may_show(options.url)) return fdn::fail("windows may not show " + options.url);
    HeadlessWindow w;
    w.options = options;
    w.url = options.url;
    // The page's own title wins over the one in the options, which serves as fallback.
    w.title = page_title(*t_.content, options.url, options.title);
    w.visible = options.visible;
    t_.windows.emplace(options.label, std::move(w));
    // A window created hidden doesn't take the focus, even when the options ask for it.
    if (options.visible && options.focus) t_.focused = options.label;
    t_.log("window-created " + options.label + " " + options.url);
    // The second line appears only when one of these options is set. A title or size alone doesn't
    // bring it out, though both are printed in it.
    if (options.min_width > 0 || options.min_height > 0 || !options.scripts.empty() || !options.native_drag_drop ||
        options.on_navigation)
        t_.log("window-options " + options.label + " title=" + options.title + " size=" + std::to_string(options.width) +
            "x" + std::to_string(options.height) + " min=" + std::to_string(options.min_width) + "x" +
            std::to_string(options.min_height) + " scripts=" + std::to_string(options.scripts.size()) +
            (options.native_drag_drop ? "" : " drops=page") + (options.on_navigation ? " navigation=filtered" : ""));
    // Posted, so the handler hears of the load from the loop, not from inside this call. The
    // window may be destroyed before the work runs, so it is looked up again by a copied label.
    t_.desktop.post([this, label = options.label] {
        WindowEvent ev{WindowEventKind::PageLoaded, label, false};
        if (t_.windows.contains(label) && window_handler_) window_handler_(roles_of(t_.desktop), ev);
    });
    return {};
}

bool HeadlessWindowHost::has_window(std::string_view label) const { return t_.windows.contains(label); }

std::vector<std::string> HeadlessWindowHost::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [l, w] : t_.windows) out.push_back(l);
    return out;
}

std::optional<std::string> HeadlessWindowHost::window_url(std::string_view label) const {
    auto it = t_.windows.find(label);
    if (it == t_.windows.end()) return std::nullopt;
    return it->second.url;
}

fdn::Result<void> HeadlessWindowHost::set_window_title(std::string_view label, std::string_view title) {
    auto it = t_.windows.find(label);
    if (it == t_.windows.end()) return fdn::fail("no window labelled " + std::string(label));
    it->second.title = title;
    // From now on navigate() leaves the title alone instead of taking the new page's.
    it->second.title_fixed = true;
    t_.log("title " + std::string(label) + " " + std::string(title));
    return {};
}

bool HeadlessWindowHost::is_window_visible(std::string_view label) const {
    auto it = t_.windows.find(label);
    return it != t_.windows.end() && it->second.visible;
}

// Moves the window without asking its on_navigation filter; page_navigate asks first and then
// comes here. A refused URL leaves the old page and title in place.
fdn::Result<void> HeadlessWindowHost::navigate(std::string_view label, std::string_view url) {
    auto it = t_.windows.find(label);
    if (it == t_.windows.end()) return fdn::fail("no window labelled " + std::string(label));
    if (!shell_window_may_show(url)) return fdn::fail("windows may not show " + std::string(url));
    it->second.url = url;
    // The fallback is the title from the options, so a page without a title doesn't keep the
    // previous page's.
    if (!it->second.title_fixed) it->second.title = page_title(*t_.content, url, it->second.options.title);
    t_.log("navigated " + std::string(label) + " " + std::string(url));
    return {};
}

void HeadlessWindowHost::show_window(std::string_view label) {
    if (auto it = t_.windows.find(label); it != t_.windows.end()) {
        // Showing doesn't move the focus or undo a minimize; focus_window does both.
        it->second.visible = true;
        t_.log("shown " + std::string(label));
    }
}

void HeadlessWindowHost::hide_window(std::string_view label) {
    if (auto it = t_.windows.find(label); it != t_.windows.end()) {
        // The record stays, so hiding the last window doesn't end the run, and t_.focused isn't
        // cleared.
        it->second.visible = false;
        t_.log("hidden " + std::string(label));
    }
}

void HeadlessWindowHost::focus_window(std::string_view label) {
    if (auto it = t_.windows.find(label); it != t_.windows.end()) {
        it->second.visible = true;
        it->second.minimized = false;
        t_.focused = std::string(label);
        t_.log("focused " + std::string(label));
    }
}

// Lets the handler refuse the close. destroy_window doesn't ask, so calling it directly can't be
// prevented.
void HeadlessWindowHost::close_window(std::string_view label) {
    if (!t_.windows.contains(label)) return;
    WindowEvent ev{WindowEventKind::CloseRequested, std::string(label), false};
    if (window_handler_) window_handler_(roles_of(t_.desktop), ev);
    if (ev.prevent_close) {
        t_.log("close-prevented " + std::string(label));
        return;
    }
    // Passes its own string, because destroy_window still uses the label after erasing the record
    // that the view might point into.
    destroy_window(std::string(label));
}

void HeadlessWindowHost::destroy_window(const std::string& label) {
    t_.windows.erase(label);
    if (t_.focused == label) t_.focused.clear();
    t_.log("window-destroyed " + label);
    // Sent once the record is gone and the focus cleared, so a handler that asks has_window() is
    // told no.
    WindowEvent ev{WindowEventKind::Destroyed, label, false};
    if (window_handler_) window_handler_(roles_of(t_.desktop), ev);
    // Checked after the handler, which may have opened another window and so keeps the run going.
    // Without a code the run ends with 0, unless the run handler prevents the exit.
    if (t_.windows.empty()) t_.request_exit(std::nullopt);
}

void HeadlessWindowHost::set_window_event_handler(WindowEventHandler handler) { window_handler_ = std::move(handler); }

void HeadlessWindowHost::page_navigate(std::string_view label, const std::string& url) {
    auto it = t_.windows.find(label);
    if (it == t_.windows.end()) return;
    const std::string l(label);
    // A copy: the handler may change the windows.
    if (auto handler = it->second.options.on_navigation; handler && !handler(roles_of(t_.desktop), l, url)) {
        t_.log("navigation-cancelled " + l + " " + url);
        return;
    }
    if (!shell_window_may_show(url)) {
        t_.log("navigation-refused " + l + " " + url);
        // An external web link opens outside the window, which stays on its page; other refused
        // URLs are dropped. The result is ignored because the page has nobody waiting for it.
        if (is_external_web_url(url)) (void)t_.desktop.open_url(url);
        return;
    }
    // The filter may have closed the window, so navigate() looks the label up again and a failure
    // ends as a log line.
    if (auto r = navigate(l, url); !r) t_.log("navigation-failed " + l + " " + r.error().text);
}

void HeadlessWindowHost::request_new_window(std::string_view label, const std::string& url) {
    auto it = t_.windows.find(label);
    if (it == t_.windows.end()) return;
    // Logged whatever happens next, as no window is made here.
    t_.log("new-window-refused " + std::string(label) + " " + url);
    // A copy: the handler may change the windows.
    if (auto handler = it->second.options.on_new_window) return handler(roles_of(t_.desktop), std::string(label), url);
    // Reached only without an on_new_window handler; when one is set, it alone decides what
    // becomes of the URL.
    if (is_external_web_url(url)) (void)t_.desktop.open_url(url);
}

}  // namespace lwcore
