// The headless desktop's windows: records of what a window would show, each change a log line.
#include "platform/desktop_headless.hpp"

namespace lwcore {

namespace {

// The <title> of a served local page: the headless stand-in for the title a webview renders.
std::string page_title(const DesktopContent& content, std::string_view url, const std::string& fallback) {
    auto key = local_page_key(url);
    if (!key || !content.serve_page) return fallback;
    auto page = content.serve_page(*key);
    if (!page || !page->has_value()) return fallback;
    const std::string& body = (*page)->body;
    auto open = body.find("<title>");
    auto close = body.find("</title>");
    if (open == std::string::npos || close == std::string::npos || close < open) return fallback;
    return body.substr(open + 7, close - open - 7);
}

}  // namespace

fdn::Result<void> HeadlessDesktop::create_window(const WindowOptions& options) {
    if (options.label.empty()) return fdn::fail("a window needs a label");
    if (windows_.contains(options.label)) return fdn::fail("a window labelled " + options.label + " already exists");
    if (!shell_window_may_show(options.url)) return fdn::fail("windows may not show " + options.url);
    Window w;
    w.options = options;
    w.url = options.url;
    w.title = page_title(*content_, options.url, options.title);
    w.visible = options.visible;
    windows_.emplace(options.label, std::move(w));
    if (options.visible && options.focus) focused_ = options.label;
    log("window-created " + options.label + " " + options.url);
    if (options.min_width > 0 || options.min_height > 0 || !options.scripts.empty() || !options.native_drag_drop ||
        options.on_navigation)
        log("window-options " + options.label + " title=" + options.title + " size=" + std::to_string(options.width) +
            "x" + std::to_string(options.height) + " min=" + std::to_string(options.min_width) + "x" +
            std::to_string(options.min_height) + " scripts=" + std::to_string(options.scripts.size()) +
            (options.native_drag_drop ? "" : " drops=page") + (options.on_navigation ? " navigation=filtered" : ""));
    post([this, label = options.label] {
        WindowEvent ev{WindowEventKind::PageLoaded, label, false};
        if (windows_.contains(label) && window_handler_) window_handler_(*this, ev);
    });
    return {};
}

bool HeadlessDesktop::has_window(std::string_view label) const { return windows_.contains(label); }

std::vector<std::string> HeadlessDesktop::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [l, w] : windows_) out.push_back(l);
    return out;
}

std::optional<std::string> HeadlessDesktop::window_url(std::string_view label) const {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.url;
}

std::optional<std::string> HeadlessDesktop::window_title(std::string_view label) const {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.title;
}

fdn::Result<void> HeadlessDesktop::set_window_title(std::string_view label, std::string_view title) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fdn::fail("no window labelled " + std::string(label));
    it->second.title = title;
    it->second.title_fixed = true;
    log("title " + std::string(label) + " " + std::string(title));
    return {};
}

bool HeadlessDesktop::is_window_visible(std::string_view label) const {
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
}

fdn::Result<void> HeadlessDesktop::navigate(std::string_view label, std::string_view url) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fdn::fail("no window labelled " + std::string(label));
    if (!shell_window_may_show(url)) return fdn::fail("windows may not show " + std::string(url));
    it->second.url = url;
    if (!it->second.title_fixed) it->second.title = page_title(*content_, url, it->second.options.title);
    log("navigated " + std::string(label) + " " + std::string(url));
    return {};
}

void HeadlessDesktop::show_window(std::string_view label) {
    if (auto it = windows_.find(label); it != windows_.end()) {
        it->second.visible = true;
        log("shown " + std::string(label));
    }
}

void HeadlessDesktop::hide_window(std::string_view label) {
    if (auto it = windows_.find(label); it != windows_.end()) {
        it->second.visible = false;
        log("hidden " + std::string(label));
    }
}

void HeadlessDesktop::focus_window(std::string_view label) {
    if (auto it = windows_.find(label); it != windows_.end()) {
        it->second.visible = true;
        it->second.minimized = false;
        focused_ = std::string(label);
        log("focused " + std::string(label));
    }
}

void HeadlessDesktop::unminimize_window(std::string_view label) {
    if (auto it = windows_.find(label); it != windows_.end() && it->second.minimized) {
        it->second.minimized = false;
        log("unminimized " + std::string(label));
    }
}

void HeadlessDesktop::close_window(std::string_view label) {
    if (!windows_.contains(label)) return;
    WindowEvent ev{WindowEventKind::CloseRequested, std::string(label), false};
    if (window_handler_) window_handler_(*this, ev);
    if (ev.prevent_close) {
        log("close-prevented " + std::string(label));
        return;
    }
    destroy_window(std::string(label));
}

void HeadlessDesktop::destroy_window(const std::string& label) {
    windows_.erase(label);
    if (focused_ == label) focused_.clear();
    log("window-destroyed " + label);
    WindowEvent ev{WindowEventKind::Destroyed, label, false};
    if (window_handler_) window_handler_(*this, ev);
    if (windows_.empty()) request_exit(std::nullopt);
}

std::optional<WindowState> HeadlessDesktop::window_state(std::string_view label) const {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    const Window& w = it->second;
    WindowState s;
    s.title = w.title;
    // No window manager: every window sits at the origin of the one screen, without a frame.
    const Size size = w.maximized || w.fullscreen ? Size{1920, 1080} : Size{w.options.width, w.options.height};
    s.inner = {{0, 0}, size};
    s.outer = s.inner;
    s.webview = {{0, 0}, size};
    s.visible = w.visible;
    s.focused = focused_ == label && w.visible && !w.minimized;
    s.minimized = w.minimized;
    s.maximized = w.maximized;
    s.fullscreen = w.fullscreen;
    s.resizable = w.options.resizable;
    s.maximizable = w.options.resizable;
    s.theme = "light";
    return s;
}

void HeadlessDesktop::window_command(std::string_view label, WindowCommand command) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Window& w = it->second;
    const std::string l(label);
    switch (command) {
        case WindowCommand::Minimize:
            w.minimized = true;
            return log("minimized " + l);
        case WindowCommand::ToggleMaximize:
            if (!w.options.resizable) return;
            w.maximized = !w.maximized;
            return log((w.maximized ? "maximized " : "unmaximized ") + l);
        case WindowCommand::ToggleFullscreen:
            w.fullscreen = !w.fullscreen;
            return log((w.fullscreen ? "fullscreen " : "windowed ") + l);
        case WindowCommand::ToggleDevtools:
            w.inspector_open = !w.inspector_open;
            return log("devtools " + l);
        case WindowCommand::Undo: return log("edit " + l + " undo");
        case WindowCommand::Redo: return log("edit " + l + " redo");
        case WindowCommand::Cut: return log("edit " + l + " cut");
        case WindowCommand::Copy: return log("edit " + l + " copy");
        case WindowCommand::Paste: return log("edit " + l + " paste");
        case WindowCommand::SelectAll: return log("edit " + l + " select-all");
    }
}

std::optional<bool> HeadlessDesktop::inspector_open(std::string_view label) const {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.inspector_open;
}

fdn::Result<void> HeadlessDesktop::start_dragging(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fdn::fail("no window labelled " + std::string(label));
    if (!it->second.visible) return fdn::fail("the window " + std::string(label) + " is not shown");
    log("dragging " + std::string(label));
    return {};
}

std::vector<MonitorInfo> HeadlessDesktop::monitors() const {
    return {MonitorInfo{"headless", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1080}}, 1.0, true}};
}

std::optional<Point> HeadlessDesktop::cursor_position() const { return std::nullopt; }

void HeadlessDesktop::set_window_event_handler(WindowEventHandler handler) { window_handler_ = std::move(handler); }

void HeadlessDesktop::page_navigate(std::string_view label, const std::string& url) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    const std::string l(label);
    // A copy: the handler may change the windows.
    if (auto handler = it->second.options.on_navigation; handler && !handler(*this, l, url)) {
        log("navigation-cancelled " + l + " " + url);
        return;
    }
    if (!shell_window_may_show(url)) {
        log("navigation-refused " + l + " " + url);
        if (is_external_web_url(url)) (void)open_url(url);
        return;
    }
    if (auto r = navigate(l, url); !r) log("navigation-failed " + l + " " + r.error().text);
}

void HeadlessDesktop::request_new_window(std::string_view label, const std::string& url) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    log("new-window-refused " + std::string(label) + " " + url);
    // A copy: the handler may change the windows.
    if (auto handler = it->second.options.on_new_window) return handler(*this, std::string(label), url);
    if (is_external_web_url(url)) (void)open_url(url);
}

}  // namespace lwcore
