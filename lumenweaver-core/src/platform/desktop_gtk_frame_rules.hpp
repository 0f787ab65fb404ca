#pragma once
// Which frame, or which page, asked for a load or a move of a window: what the window host's
// navigation step asks of the frame rules (desktop_gtk_frame_rules.cpp; ask_top_frame is the script world's,
// desktop_gtk_frames_world.cpp). Private to lwcore_platform_gtk.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/desktop_gtk_table.hpp"

namespace lwcore::gtk_desktop {

// The origin's parts of a URL (scheme, host, port).
using UrlOrigin = std::tuple<std::string, std::string, std::optional<std::string>>;

// None for a URL without an authority.
std::optional<UrlOrigin> origin_of(std::string_view url);

// One header of a request as sent, or null.
const char* header_of(WebKitURIRequest* request, const char* name);

// Turns one of the engine's features (by its identifier) on or off; an engine without it is left
// as it is.
void set_engine_feature(WebKitSettings* settings, std::string_view id, bool on);

// Runs `script` in the top frame's instance of the shell's script world and hands `then` its value
// taken as a number (true is 1; anything but a number or a boolean is 0), or that the window has gone
// (its view then answers nobody).
void ask_top_frame(GtkWin& w, const std::string& script, std::function<void(bool gone, int answer)> then);

// Whether a navigation within the shown document was asked for by a page of its origin, or by nobody
// while the user's action is the page's.
bool asked_by_the_shown_origin_or_nobody(const GtkWin& w, WebKitURIRequest* request);

// Whether a move on the user's action `user_action` is a link or a form that the page's document
// followed itself, as far as the engine's question tells: a form, a link whose request names the page
// as its Referer, or a link of a frame that the engine followed on a button while the user's press
// landed in a frame of the page. Asked of the page's own moves (whose request names the page, or
// nobody); a link of the top document that names nobody is known by the click the top frame told
// of (GtkWindowHost::take_link_click).
bool followed_by_the_page(const GtkWin& w, WebKitNavigationAction* action, std::uint64_t user_action);

// Whether a request the engine hands over as one for a new window names a new window.
bool asks_for_a_new_window(WebKitNavigationAction* action);

// Whether `uri` is the address `shown` with another fragment or none: a move within the document.
bool same_document(std::string_view uri, std::string_view shown);

// Whether a load of the window's top frame was started by the page the window shows, or by no page.
bool started_by_the_top_page(const GtkWin& w, WebKitURIRequest* request);

// Whether a frame (never the top frame) may show `url` besides what the window may show: a srcdoc
// document, a data: address, or a blob: address that a page of the shown origin made.
bool frame_may_show(std::string_view url, std::string_view shown);

// The engine's rules that block every document a window may not show before its request is made,
// compiled into `folder`; null when the engine cannot compile them.
WebKitUserContentFilter* outside_document_rules(const std::filesystem::path& folder);

}  // namespace lwcore::gtk_desktop
