#include "support/pointer_click.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace lwcore::test {

bool click_on_screen(int x, int y) {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) return false;
    // A pause between the steps, as a hand makes: the page sees the pointer arrive before the press.
    const auto pause = [&] {
        XSync(display.get(), False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    XTestFakeMotionEvent(display.get(), -1, x, y, CurrentTime);
    pause();
    XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
    pause();
    XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
    XSync(display.get(), False);
    return true;
}

}  // namespace lwcore::test
