#pragma once
// Whose action a press is: the user's presses on a window's view, which of them the top frame found
// in a document of the page, the moves that wait for that answer, and the keys held down (defined in
// desktop_gtk_presses.cpp with the window host's handlers of presses). Private to lwcore_platform_gtk.
#include <cstdint>

#include "platform/desktop_gtk_table.hpp"

namespace lwcore::gtk_desktop {

// Whether the last press of the user's action `action` landed outside the page's documents (in a
// frame of another origin, or in one whose document the top frame cannot reach): that action is not
// the page's.
bool press_was_elsewhere(const GtkWin& w, std::uint64_t action);

// The same of the user's last action.
bool last_press_was_elsewhere(const GtkWin& w);

// Whether the top frame found the last press of the user's action `action`, one of the last few, in
// a document of the page (a later action's press may have landed elsewhere).
bool press_landed_in_page(const GtkWin& w, std::uint64_t action);

}  // namespace lwcore::gtk_desktop
