#pragma once
// A click as the user makes it: the pointer moves to a point of the screen of the X server that
// DISPLAY names and one of its buttons (the first unless told) is pressed and released there, through
// the server's XTEST extension, so the toolkit and the web engine get real input events.
#include <chrono>

namespace lwcore::test {

// False when the X server cannot be reached or has no XTEST.
bool click_on_screen(int x, int y, unsigned button = 1);

// The Return key pressed and released the same way, wherever the focus is.
bool press_return();

// The key of the X key name `name` ("Tab", "space", "Return") pressed and released the same way.
bool press_key(const char* name);

// The key of `name` held down for `held` before its release, with the server's autorepeat on and
// starting after half a second, repeating every 40 ms: the window gets the repeats a held key makes.
bool hold_key(const char* name, std::chrono::milliseconds held);

}  // namespace lwcore::test
