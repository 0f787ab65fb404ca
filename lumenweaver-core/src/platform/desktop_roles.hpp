#pragma once
// The roles of one desktop as separate references, for code outside the entry that works through the
// desktop's faces rather than the whole: each helper uses the members it needs. Made from the desktop
// where one is at hand (the entry, the launch, the desktop's handlers).
#include "platform/desktop.hpp"

namespace lwcore {

struct DesktopRoles {
    EventLoop& loop;
    WindowHost& windows;
    WindowControls& controls;
    MenuHost& menus;
    DialogHost& dialogs;
    PageBridge& pages;
    SystemOpener& opener;
    // What work on another thread holds while it may reach these roles.
    std::shared_ptr<DesktopWork> work;
};

inline DesktopRoles roles_of(Desktop& desktop) {
    return {desktop, desktop, desktop, desktop, desktop, desktop, desktop, desktop.work()};
}

}  // namespace lwcore
