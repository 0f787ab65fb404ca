#pragma once
// The window's scripts (desktop_gtk_frames_world.cpp says what each does), read from the .js files
// beside this header at build time into a generated source: each is the file's text without its final
// newline, ended by a NUL. Private to lwcore_platform_gtk.

namespace lwcore::gtk_desktop {

extern const char kFramesScript[];       // desktop_gtk_frames.js
extern const char kClosedTreesScript[];  // desktop_gtk_closed_trees.js
extern const char kPageCallsScript[];    // desktop_gtk_page_calls.js

}  // namespace lwcore::gtk_desktop
