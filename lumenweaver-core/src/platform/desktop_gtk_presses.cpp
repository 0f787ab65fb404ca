// Whose action a press is: each of the user's presses on a window's view (a button, a key that is
// not held already, no modifier alone, and no press the view hands back) is an action; the top frame
// is asked whether each press lands in a document of the page, and the page's moves to an outside
// address on the user's action wait for that answer. One action hands the system browser one address
// at most.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/desktop_gtk_frame_rules.hpp"
#include "platform/desktop_gtk_presses.hpp"
#include "platform/desktop_gtk_roles.hpp"

namespace lwcore::gtk_desktop {

bool press_was_elsewhere(const GtkWin& w, std::uint64_t action) { return action != 0 && w.page_press != action; }

bool last_press_was_elsewhere(const GtkWin& w) { return press_was_elsewhere(w, w.user_actions); }

bool press_landed_in_page(const GtkWin& w, std::uint64_t action) {
    return std::ranges::find(w.page_actions, action) != w.page_actions.end();
}

namespace {

// The page's outside moves that wait for where the user's press landed, at most.
constexpr std::size_t kMaxWaitingForPress = 16;
// The user's actions whose press landed in the page that are remembered at most.
constexpr std::size_t kMaxPageActions = 16;
// The user's actions that handed the system browser an address that are remembered at most: the two
// ways a click's load may open (the engine's block, the click's final word) come some time apart, and
// another action may open an address between them.
constexpr std::size_t kMaxOpenedActions = 16;

// Whether the server's time `time` (milliseconds, which wrap around) comes before `newest`.
bool before(guint32 time, guint32 newest) { return static_cast<std::int32_t>(time - newest) < 0; }

// Whether `key` is a press the view hands back: once the page has taken a key press and left it
// unhandled (a letter outside a field, Space on a link), the view passes the press on again, with
// its own time, to the window's shortcuts; on a heavy page long after the key's release. It is no
// press of the user's (nor does it hold its key down again). The toolkit's key presses come in the
// order of their times, and a press without a time is taken as it comes.
bool handed_back(GtkWin& w, const GdkEventKey& key) {
    if (key.time == GDK_CURRENT_TIME) return false;
    if (w.newest_key_press) {
        const auto [time, code] = *w.newest_key_press;
        if (before(key.time, time) || (key.time == time && code == key.hardware_keycode)) return true;
    }
    w.newest_key_press = std::pair{key.time, key.hardware_keycode};
    return false;
}

}  // namespace

gboolean GtkWindowHost::on_user_press(GtkWidget*, GdkEvent* event, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    // A double click's extra events are not another action.
    if (event->type == GDK_BUTTON_PRESS) {
        ++w->user_actions;
        ask_where_pressed(*w, std::pair{event->button.x, event->button.y});
    } else if (event->type == GDK_KEY_PRESS && !event->key.is_modifier && !handed_back(*w, event->key)) {
        // A modifier pressed alone (Shift, Ctrl, Alt, Super, AltGr, Caps Lock: the keys the keyboard
        // maps to a modifier) acts on nothing, and a busy page still works through the moves of the
        // key before it: those stay that key's action. A held key's repeat is no new action either,
        // but where it lands is asked again: the focus may have moved since its press.
        const guint16 key = event->key.hardware_keycode;
        if (std::ranges::find(w->held_keys, key) == w->held_keys.end()) {
            w->held_keys.push_back(key);
            ++w->user_actions;
        }
        ask_where_pressed(*w, std::nullopt);
    }
    return FALSE;
}

gboolean GtkWindowHost::on_key_release(GtkWidget*, GdkEvent* event, gpointer p) {
    auto* w = static_cast<GtkWin*>(p);
    // A release older than the newest press is one the view hands back (as a press, above).
    if (w->newest_key_press && event->key.time != GDK_CURRENT_TIME && before(event->key.time, w->newest_key_press->first))
        return FALSE;
    std::erase(w->held_keys, event->key.hardware_keycode);
    return FALSE;
}

gboolean GtkWindowHost::on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
    // A key released while another window has the focus is never heard of here: the next press of
    // it is a new action.
    static_cast<GtkWin*>(p)->held_keys.clear();
    return FALSE;
}

void GtkWindowHost::ask_where_pressed(GtkWin& w, std::optional<std::pair<double, double>> at) {
    const double zoom = webkit_web_view_get_zoom_level(w.view);
    // The page's coordinates are the view's over its zoom; a key has none (-1).
    const auto [x, y] = at && zoom > 0 ? std::pair{at->first / zoom, at->second / zoom} : std::pair{-1.0, -1.0};
    char xs[G_ASCII_DTOSTR_BUF_SIZE], ys[G_ASCII_DTOSTR_BUF_SIZE];
    const std::string script = std::string("typeof lwPressInPage === 'function' && lwPressInPage(") +
                               g_ascii_dtostr(xs, sizeof xs, x) + ", " + g_ascii_dtostr(ys, sizeof ys, y) + ");";
    // Asked before the view hands the press to the page, whose process runs the question before the
    // press; the engine may still ask about a move the press starts before this answer reaches the
    // window, which such a move then waits for.
    ask_top_frame(w, script,
                  [window = &w, action = w.user_actions, press = ++w.presses_asked](bool gone, int landed) {
                      // A late answer about an earlier press than one answered says nothing new.
                      if (gone || press < window->presses_answered) return;
                      window->presses_answered = press;
                      // 1: the top document, 2: a frame of the page.
                      window->page_press_in_frame = landed > 1;
                      auto& page_actions = window->page_actions;
                      if (landed > 0) {
                          window->page_press = action;
                          if (std::ranges::find(page_actions, action) == page_actions.end())
                              page_actions.push_back(action);
                          if (page_actions.size() > kMaxPageActions) page_actions.erase(page_actions.begin());
                      } else {
                          // A held key's repeat that lands elsewhere takes its action from the page.
                          if (window->page_press == action) window->page_press.reset();
                          std::erase(page_actions, action);
                      }
                      decide_waiting_moves(*window);
                      // The page's process answers once it is through with what came before the press:
                      // a click of an earlier action that the page's listeners were through with has
                      // had its link asked about by now (the moves that waited for this answer too).
                      std::erase_if(window->top_link_clicks, [&](const GtkWin::TopLinkClick& c) {
                          return c.told && c.action < action;
                      });
                  });
}

bool GtkWindowHost::wait_for_press(GtkWin& w, WebKitPolicyDecision* decision) {
    // The engine may ask about the move a key starts before the top frame has answered where the key
    // landed. A page that piles up moves meanwhile has the rest judged at once (as moves on a press
    // that landed elsewhere).
    if (w.presses_answered >= w.presses_asked || w.waiting_for_press.size() >= kMaxWaitingForPress) return false;
    g_object_ref(decision);
    w.waiting_for_press.push_back({decision, w.user_actions, w.presses_asked});
    return true;
}

void GtkWindowHost::decide_waiting_moves(GtkWin& w) {
    while (!w.waiting_for_press.empty() && w.waiting_for_press.front().press <= w.presses_answered) {
        const GtkWin::WaitingMove move = w.waiting_for_press.front();
        w.waiting_for_press.erase(w.waiting_for_press.begin());
        if (!decide_navigation(&w, move.decision, false, true, move.action)) webkit_policy_decision_use(move.decision);
        g_object_unref(move.decision);
    }
}

void GtkWindowHost::open_for_action(GtkWin& w, const std::string& uri, std::uint64_t action) {
    auto& opened = w.opened_for_actions;
    if (std::ranges::find(opened, action) != opened.end()) return;
    if (opened.size() == kMaxOpenedActions) opened.erase(opened.begin());
    opened.push_back(action);
    // Without waiting for the opener's outcome, which nobody is told here: the loop goes on at once.
    (void)spawn_detached({"xdg-open", uri}, w.table->content->child_environment);
}

}  // namespace lwcore::gtk_desktop
