#include "support/pointer_click.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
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
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

bool click_on_screen(int x, int y) {
    const DisplayPtr display = xtest_display();
    if (!display) return false;
    const auto pause = [&] { lwcore::test::pause(display.get()); };
    XTestFakeMotionEvent(display.get(), -1, x, y, CurrentTime);
    pause();
    XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
    pause();
    XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
    XSync(display.get(), False);
    return true;
}

bool press_return() { return press_key("Return"); }

bool press_key(const char* name) {
    const DisplayPtr display = xtest_display();
    if (!display) return false;
    const KeySym sym = XStringToKeysym(name);
    if (sym == NoSymbol) return false;
    const KeyCode key = XKeysymToKeycode(display.get(), sym);
    if (key == 0) return false;
    XTestFakeKeyEvent(display.get(), key, True, CurrentTime);
    pause(display.get());
    XTestFakeKeyEvent(display.get(), key, False, CurrentTime);
    XSync(display.get(), False);
    return true;
}

}  // namespace lwcore::test
