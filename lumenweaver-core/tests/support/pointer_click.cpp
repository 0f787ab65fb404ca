/*
 * Plays mouse and keyboard input into the X server through XTEST. Each public call opens its own
 * display connection and closes it on return, and false means that the display, the extension or
 * the key was not available.
 */
#include "support/pointer_click.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace lwcore::test {

namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// The display with XTEST, or none.
DisplayPtr xtest_display() {
    DisplayPtr display(XOpenDisplay(nullptr), XCloseDisplay);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (display && !XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) display.reset();
    return display;
}

// A pause between the steps, as a hand makes: the page sees the pointer arrive before the press.
void pause(Display* display) {
    // Without the sync the event could sit in Xlib's buffer during the sleep and reach the server
    // together with the next one.
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The key of `name` pressed, `wait` run, and the key released.
bool key_press(Display* display, const char* name, const std::function<void()>& wait) {
    const KeySym sym = XStringToKeysym(name);
    if (sym == NoSymbol) return false;
    // Finds the key only; no modifier is pressed with it, so a shifted symbol's name gives what
    // its key types alone. 0 means that the current keyboard mapping has no such key.
    const KeyCode key = XKeysymToKeycode(display, sym);
    if (key == 0) return false;
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    // The press must reach the server before `wait` starts, or the key would not be held for that
    // time.
    XSync(display, False);
    wait();
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XSync(display, False);
    return true;
}

}  // namespace

bool click_on_screen(int x, int y, unsigned button) {
    const DisplayPtr display = xtest_display();
    if (!display) return false;
    const auto pause = [&] { lwcore::test::pause(display.get()); };
    // Screen -1 means the one the pointer is on now.
    XTestFakeMotionEvent(display.get(), -1, x, y, CurrentTime);
    pause();
    XTestFakeButtonEvent(display.get(), button, True, CurrentTime);
    pause();
    XTestFakeButtonEvent(display.get(), button, False, CurrentTime);
    XSync(display.get(), False);
    return true;
}

bool press_return() { return press_key("Return"); }

bool press_key(const char* name) {
    const DisplayPtr display = xtest_display();
    return display && key_press(display.get(), name, [&] { pause(display.get()); });
}

bool hold_key(const char* name, std::chrono::milliseconds held) {
    const DisplayPtr display = xtest_display();
    if (!display) return false;
    XAutoRepeatOn(display.get());
    // Delay and interval in milliseconds: a key held for 700 ms starts repeating at 500 and then
    // again about every 40. These are settings of the server's keyboard, not of this connection,
    // so they outlast it.
    if (!XkbSetAutoRepeatRate(display.get(), XkbUseCoreKbd, 500, 40)) return false;
    return key_press(display.get(), name, [held] { std::this_thread::sleep_for(held); });
}

}  // namespace lwcore::test
