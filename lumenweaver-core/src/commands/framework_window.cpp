// The window and webview modules: what a page may read of its window and the few actions granted
// to it (dragging, maximising, the web inspector). Commands act on the window named by the
// "label" argument, else on the caller's own.
#include <algorithm>
#include <cmath>

#include "commands/framework_modules.hpp"

namespace lwcore {

namespace {

// Asks the desktop anew on each call and returns a copy, so two getters called one after the other
// may see the window in different states. An unknown label becomes an error that the callers pass
// on through TRY.
fdn::Result<WindowState> state_of(const FrameworkCall& c) {
    const std::string label = target_label(c);
    auto state = c.desktop.controls.window_state(label);
    if (!state) return fdn::fail("no window labelled " + label);
    return *state;
}

json::Value position_json(Point p) {
    json::Value v = json::Value::object();
    v.set("x", p.x).set("y", p.y);
    return v;
}

json::Value size_json(Size s) {
    json::Value v = json::Value::object();
    v.set("width", s.width).set("height", s.height);
    return v;
}

json::Value monitor_json(const MonitorInfo& m) {
    json::Value v = json::Value::object();
    // A monitor without a name is reported with an empty JSON value, not with an empty text.
    v.set("name", m.name.empty() ? json::Value() : json::Value(m.name));
    v.set("position", position_json(m.area.position));
    v.set("size", size_json(m.area.size));
    json::Value work = json::Value::object();
    work.set("position", position_json(m.work_area.position)).set("size", size_json(m.work_area.size));
    v.set("workArea", std::move(work));
    v.set("scaleFactor", m.scale_factor);
    return v;
}

// The left and top edges belong to the rectangle, the right and bottom ones do not, so monitors
// side by side never both claim a point. One that is 1920 wide at x 0 holds 0 to 1919, and 1920
// falls to its neighbour. The sums are widened to long long first so that a far position plus a
// size cannot overflow.
bool contains(const Rect& r, long long x, long long y) {
    return x >= r.position.x && y >= r.position.y && x < static_cast<long long>(r.position.x) + r.size.width &&
           y < static_cast<long long>(r.position.y) + r.size.height;
}

// Where monitors overlap, as mirrored ones do, the first in the list wins.
json::Value monitor_at(const std::vector<MonitorInfo>& monitors, long long x, long long y) {
    for (const auto& m : monitors)
        if (contains(m.area, x, y)) return monitor_json(m);
    return json::Value();
}

}  // namespace

Reply window_get_all(const FrameworkCall& c) {
    json::Value list = json::Value::array();
    for (const auto& l : c.desktop.windows.window_labels()) list.push(l);
    return list;
}

// This getter and those down to window_theme each take a fresh state and hand out one field of it.
// They answer for the window that target_label picks, and fail if there is no such window.
Reply window_scale_factor(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).scale_factor); }
Reply window_inner_position(const FrameworkCall& c) { return position_json(TRY(state_of(c)).inner.position); }
Reply window_outer_position(const FrameworkCall& c) { return position_json(TRY(state_of(c)).outer.position); }
Reply window_inner_size(const FrameworkCall& c) { return size_json(TRY(state_of(c)).inner.size); }
Reply window_outer_size(const FrameworkCall& c) { return size_json(TRY(state_of(c)).outer.size); }
Reply window_is_fullscreen(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).fullscreen); }
Reply window_is_minimized(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).minimized); }
Reply window_is_maximized(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).maximized); }
Reply window_is_focused(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).focused); }
Reply window_is_decorated(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).decorated); }
Reply window_is_resizable(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).resizable); }
Reply window_is_maximizable(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).maximizable); }
Reply window_is_minimizable(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).minimizable); }
Reply window_is_closable(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).closable); }
Reply window_is_visible(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).visible); }
Reply window_is_enabled(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).enabled); }
Reply window_is_always_on_top(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).always_on_top); }
Reply window_title(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).title); }
Reply window_theme(const FrameworkCall& c) { return json::Value(TRY(state_of(c)).theme); }

// The monitor that holds the window's centre; none when the window lies off every monitor.
Reply window_current_monitor(const FrameworkCall& c) {
    const WindowState s = TRY(state_of(c));
    const Rect& r = s.outer;
    // The outer rectangle counts, frame included. A window at x 1800 that is 400 wide has its
    // centre at 2000, so next to a first monitor 1920 wide it belongs to the second, though part
    // of it still shows on the first.
    return monitor_at(c.desktop.controls.monitors(), static_cast<long long>(r.position.x) + r.size.width / 2,
                      static_cast<long long>(r.position.y) + r.size.height / 2);
}

Reply window_primary_monitor(const FrameworkCall& c) {
    const auto monitors = c.desktop.controls.monitors();
    auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
    // If no monitor is marked as primary the first in the list stands in, and an empty list gives
    // an empty value instead of an error.
    if (primary != monitors.end()) return monitor_json(*primary);
    return monitors.empty() ? json::Value() : monitor_json(monitors.front());
}

Reply window_monitor_from_point(const FrameworkCall& c) {
    auto coordinate = [&](std::string_view name) -> fdn::Result<long long> {
        const auto* v = c.args.find(name);
        if (!v || !v->is_number()) return fdn::fail("argument " + std::string(name) + " must be a number");
        // The JSON value keeps numbers in one of three forms, and each has its own accessor; all
        // are brought to double so that one range check serves them.
        const double d = v->is_double() ? v->as_double() : v->is_u64() ? static_cast<double>(v->as_u64())
                                                                         : static_cast<double>(v->as_i64());
        // Written as a negated test so that NaN is refused too, as every comparison with it is
        // false. The bound also keeps the cast below within long long, since casting a larger
        // double is undefined.
        if (!(d > -1e9 && d < 1e9)) return fdn::fail("argument " + std::string(name) + " is off every screen");
        // Rounds down, not toward zero: -0.5 becomes -1 and stays on a monitor to the left, where
        // a plain cast would give 0 and pick the one that starts there.
        return static_cast<long long>(std::floor(d));
    };
    const long long x = TRY(coordinate("x")), y = TRY(coordinate("y"));
    return monitor_at(c.desktop.controls.monitors(), x, y);
}

Reply window_available_monitors(const FrameworkCall& c) {
    json::Value list = json::Value::array();
    for (const auto& m : c.desktop.controls.monitors()) list.push(monitor_json(m));
    return list;
}

Reply window_cursor_position(const FrameworkCall& c) {
    auto at = c.desktop.controls.cursor_position();
    // Unlike a monitor that is not found, an unknown pointer position is an error, so a page never
    // takes it for a real point.
    if (!at) return fdn::fail("the pointer position is not known on this desktop");
    return position_json(*at);
}

// Fails without looking at the arguments, so even an unknown label gets this answer.
Reply window_activity_name(const FrameworkCall&) {
    return fdn::fail("a window has an activity name only on Android");
}

Reply window_scene_identifier(const FrameworkCall&) {
    return fdn::fail("a window has a scene identifier only on iOS");
}

Reply window_internal_toggle_maximize(const FrameworkCall& c) {
    const WindowState s = TRY(state_of(c));
    // A window that may not be resized or maximised is left alone, and the call still succeeds.
    // Reading the state first also means that an unknown label fails before any command is sent.
    if (s.resizable && s.maximizable) c.desktop.controls.window_command(target_label(c), WindowCommand::ToggleMaximize);
    return json::Value();
}

Reply window_start_dragging(const FrameworkCall& c) {
    // There is no state check first; a failure reported by the desktop is passed on to the page.
    TRY(c.desktop.controls.start_dragging(target_label(c)));
    return json::Value();
}

// Webviews are listed by their windows' labels, so both lists are the same.
Reply webview_get_all(const FrameworkCall& c) { return window_get_all(c); }
Reply webview_position(const FrameworkCall& c) { return position_json(TRY(state_of(c)).webview.position); }
Reply webview_size(const FrameworkCall& c) { return size_json(TRY(state_of(c)).webview.size); }

Reply webview_internal_toggle_devtools(const FrameworkCall& c) {
    // The state itself is not used. The call is there for its error, since the result of
    // window_command is not looked at and an unknown label would otherwise seem to succeed.
    TRY(state_of(c));
    c.desktop.controls.window_command(target_label(c), WindowCommand::ToggleDevtools);
    return json::Value();
}

}  // namespace lwcore
