#pragma once
// What the GTK desktop's role classes share: the web context, the window icon, the windows with
// their webviews and records, the handlers the windows' signals call, and the run's end. Each role
// class (desktop_gtk_roles.hpp) keeps its own state and reaches this table and, through `desktop`,
// the other roles. Private to lwcore_platform_gtk: with desktop_gtk_roles.hpp, the only headers
// besides its sources that include the toolkit's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop_gtk.hpp"

namespace lwcore::gtk_desktop {

class GtkWindowTable;

struct GtkWin {
    GtkWin() = default;
    GtkWin(const GtkWin&) = delete;
    GtkWin& operator=(const GtkWin&) = delete;
    // What the window still waits for on its view answers nobody once the record has gone, and the
    // moves that wait for an answer are dropped.
    ~GtkWin() {
        g_cancellable_cancel(pending);
        g_object_unref(pending);
        for (const WaitingMove& move : waiting_for_press) {
            webkit_policy_decision_ignore(move.decision);
            g_object_unref(move.decision);
        }
    }

    GtkWindowTable* table = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accel = nullptr;
    WebKitWebView* view = nullptr;
    std::string committed_uri;
    // A menu bar of the window's own in place of the application's.
    std::optional<std::vector<MenuItem>> own_menu;
    GtkWidget* popup = nullptr;
    bool devtools_open = false;
    NewWindowHandler on_new_window;
    NavigationHandler on_navigation;
    // The address the shell itself is loading (the first page, navigate()): its navigation is not the
    // page's, so the navigation handler is not asked about it.
    std::optional<std::string> shell_load;
    // The top frame's load under way was refused (a frame's page started it): its end is no page load.
    bool refused_load = false;
    // The shell gave the window its title: the page's own title no longer replaces it.
    bool title_fixed = false;
    // The user's presses (buttons, keys) on the page so far, and the last few of them that handed an
    // address to the system browser: one action opens it at most once, however long its key is held
    // and whichever way its load came.
    std::uint64_t user_actions = 0;
    std::vector<std::uint64_t> opened_for_actions;
    // The keys (hardware codes) held down since their press reached the view: the toolkit hands a held
    // key's repeats on as further presses without releases, and a repeat is the action its press began.
    std::vector<guint16> held_keys;
    // The time and hardware code of the newest key press the view has heard of: a press no newer is
    // one the view hands back once the page has left it unhandled.
    std::optional<std::pair<guint32, guint16>> newest_key_press;
    // The action whose last press the top frame found in a document of the page: an action whose
    // press landed elsewhere is not the page's.
    std::optional<std::uint64_t> page_press;
    // That press landed in a frame of the page rather than in its top document.
    bool page_press_in_frame = false;
    // A click in the shown document of the top frame that went through a link (the user's or a
    // script's), as the top frame told it: the engine asks about the link it follows only once the
    // page's listeners have had the click, and the top frame has told the window by then.
    struct TopLinkClick {
        std::uint64_t n;       // the top frame's number for it
        std::uint64_t action;  // the user's action it came in (the one current as it began)
        std::vector<std::string> addresses;  // its link's, as the click began and after the page's listeners
        bool map = false;    // a server-side image map's link
        bool told = false;   // the window has heard of it after the page's listeners
    };
    // The last few, not prevented, each until the load it stands for is asked about.
    std::vector<TopLinkClick> top_link_clicks;
    // The loads of links that the engine asked about since the last click began, and that went where
    // no click the window was told of went, each with the user's action it was asked in: the page may
    // change a click after the top frame's last look at it, and the click's final word then says
    // which of them, if any, is the click's. The first one to each address (its fragment aside), a
    // few addresses at most.
    std::vector<std::pair<std::string, std::uint64_t>> held_link_loads;
    // The user's last few actions whose press the top frame found in a document of the page.
    std::vector<std::uint64_t> page_actions;
    // The presses the top frame has been asked about so far, and the last of them it has answered
    // (an answer about a later press stands for the earlier ones).
    std::uint64_t presses_asked = 0;
    std::uint64_t presses_answered = 0;
    // The page's moves to an outside address on the user's action that wait for where the press
    // before them landed (`press`, of action `action`): the engine may ask about the move a press
    // starts before the top frame has answered that.
    struct WaitingMove {
        WebKitPolicyDecision* decision;
        std::uint64_t action;
        std::uint64_t press;
    };
    std::vector<WaitingMove> waiting_for_press;
    // The shown page has confined a frame of another origin since it was made: its history moves
    // only when the page asks for it through its `history`, or on the page's own user action.
    bool foreign_frames = false;
    // The page's own calls to move its history that no move has answered yet (each says so before
    // the engine hears of the move).
    unsigned page_traversals = 0;
    // The top page has called window.stop() in a task that has not ended yet: the moves it made
    // before are stopped.
    bool page_stopping = false;
    // The page's own moves to outside addresses let go into the engine's block, with the user's
    // action each was asked in (the last few): one that fails as a load of the top frame is handed
    // to the system browser.
    std::vector<std::pair<std::string, std::uint64_t>> outside_moves;
    // Cancelled as the record ends.
    GCancellable* pending = g_cancellable_new();
};

// Gives `view` the content whose pages it is served on the local page scheme; the view keeps it as
// long as it lives.
void attach_desktop_content(WebKitWebView* view, const std::shared_ptr<const DesktopContent>& content);
inline constexpr char kContentKey[] = "lumenweaver-desktop-content";

class GtkWindowTable {
public:
    // Takes the process's web context (desktop_gtk.cpp); each of its views is served this desktop's pages.
    // `desktop` is the whole desktop the roles make up: what handlers receive, and the way one role
    // asks another. It is not used before the desktop is made.
    GtkWindowTable(Desktop& whole, std::shared_ptr<const DesktopContent> shown,
                   const std::optional<WebStorageFolders>& storage);
    ~GtkWindowTable();
    GtkWindowTable(const GtkWindowTable&) = delete;
    GtkWindowTable& operator=(const GtkWindowTable&) = delete;

    Desktop& desktop;
    const std::shared_ptr<const DesktopContent> content;
    // The work on other threads that may still reach this desktop.
    const std::shared_ptr<DesktopWork> work = std::make_shared<DesktopWork>();
    WebKitWebContext* web = nullptr;
    // The engine's block of every document a window may not show (null if it could not be made).
    WebKitUserContentFilter* outside_rules = nullptr;
    // The windows' icon and the About box's logo.
    GdkPixbuf* icon = nullptr;

    std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> windows;
    GtkWin* find(std::string_view label) const;
    // Destroys every window without window events, as the desktop ends.
    void destroy_windows();

    // Set through their roles, called from the windows' signals.
    WindowEventHandler window_handler;
    PageCallHandler page_call_handler;

    // The run: its handler and its end. An exit request asks the handler, which may keep the loop
    // running; else the loop quits with the code.
    RunEventHandler run_handler;
    GMainLoop* loop = nullptr;
    bool exiting = false;
    int exit_code = 0;
    void request_exit(std::optional<int> code);
};

}  // namespace lwcore::gtk_desktop
