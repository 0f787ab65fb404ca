// The headless desktop's window controls: what the window API reads and does, on the window records;
// one screen at the origin and no pointer.
#include "platform/desktop_headless.hpp"

namespace lwcore {

// Reads and changes window state directly on the shared window records, with no window system
// behind them. Queries about an unknown label give an empty optional, commands on one are ignored,
// and start_dragging reports an error. Changes are logged as they are made, and window_state
// derives its answer from the record each time it is asked.
std::optional<std::string> HeadlessWindowControls::window_title(std::string_view label) const {
    auto it = t_.windows.find(label);
    if (it == t_.windows.end()) return std::nullopt;
    return it->second.title;
}

void HeadlessWindowControls::unminimize_window(std::string_view label) {
    // Acts and logs only when the window really is minimized, so a repeated call adds no line.
    if (auto it = t_.windows.find(label); it != t_.windows.end() && it->second.minimized) {
        it->second.minimized = false;
        t_.log("unminimized " + std::string(label));
    }
}

std::optional<WindowState> HeadlessWindowControls::window_state(std::string_view label) const {
    auto it = t_.windows.find(label);
    if (it == t_.windows.end()) return std::nullopt;
    const HeadlessWindow& w = it->second;
    WindowState s;
    s.title = w.title;
    // No window manager: every window sits at the origin of the one screen, without a frame.
    const Size size = w.maximized || w.fullscreen ? Size{1920, 1080} : Size{w.options.width, w.options.height};
    s.inner = {{0, 0}, size};
    s.outer = s.inner;
    s.webview = {{0, 0}, size};
    s.visible = w.visible;
    // t_.focused keeps its label when a window is hidden or minimized, so both are checked here
    // before the window counts as focused.
    s.focused = t_.focused == label && w.visible && !w.minimized;
    s.minimized = w.minimized;
    s.maximized = w.maximized;
    s.fullscreen = w.fullscreen;
    s.resizable = w.options.resizable;
    // Follows `resizable` because ToggleMaximize refuses windows that can't be resized; the two
    // must agree.
    s.maximizable = w.options.resizable;
    s.theme = "light";
    return s;
}

void HeadlessWindowControls::window_command(std::string_view label, WindowCommand command) {
    auto it = t_.windows.find(label);
    if (it == t_.windows.end()) return;
    HeadlessWindow& w = it->second;
    const std::string l(label);
    switch (command) {
        case WindowCommand::Minimize:
            w.minimized = true;
            return t_.log("minimized " + l);
        case WindowCommand::ToggleMaximize:
            // Returns without a log line, as nothing changed.
            if (!w.options.resizable) return;
            w.maximized = !w.maximized;
            return t_.log((w.maximized ? "maximized " : "unmaximized ") + l);
        case WindowCommand::ToggleFullscreen:
            // Independent of `maximized`: a window that was maximized before going fullscreen is
            // still maximized after leaving it.
            w.fullscreen = !w.fullscreen;
            return t_.log((w.fullscreen ? "fullscreen " : "windowed ") + l);
        case WindowCommand::ToggleDevtools:
            w.inspector_open = !w.inspector_open;
            // The line is the same for opening and closing; inspector_open() tells which it was.
            return t_.log("devtools " + l);
        // The editing commands change no record, as there is no page content to edit; the log line
        // is their whole effect.
        case WindowCommand::Undo: return t_.log("edit " + l + " undo");
        case WindowCommand::Redo: return t_.log("edit " + l + " redo");
        case WindowCommand::Cut: return t_.log("edit " + l + " cut");
        case WindowCommand::Copy: return t_.log("edit " + l + " copy");
        case WindowCommand::Paste: return t_.log("edit " + l + " paste");
        case WindowCommand::SelectAll: return t_.log("edit " + l + " select-all");
    }
}

std::optional<bool> HeadlessWindowControls::inspector_open(std::string_view label) const {
    auto it = t_.windows.find(label);
    if (it == t_.windows.end()) return std::nullopt;
    return it->second.inspector_open;
}

fdn::Result<void> HeadlessWindowControls::start_dragging(std::string_view label) {
    auto it = t_.windows.find(label);
    if (it == t_.windows.end()) return fdn::fail("no window labelled " + std::string(label));
    if (!it->second.visible) return fdn::fail("the window " + std::string(label) + " is not shown");
    t_.log("dragging " + std::string(label));
    return {};
}

std::vector<MonitorInfo> HeadlessWindowControls::monitors() const {
    // The same 1920 by 1080 that window_state gives a maximized or fullscreen window; change them
    // together.
    return {MonitorInfo{"headless", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1080}}, 1.0, true}};
}

std::optional<Point> HeadlessWindowControls::cursor_position() const { return std::nullopt; }

}  // namespace lwcore
