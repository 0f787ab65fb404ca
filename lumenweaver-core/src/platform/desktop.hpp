#pragma once
// The desktop layer as one object: windows with one webview each, the local page origin, the
// page-side command bridge and desktop events, menus, the tray, dialogs, pickers, opening URLs and
// paths, and the event loop with its run events. Two implementations: GTK 3 + WebKitGTK + Ayatana
// AppIndicator (platform/desktop_gtk.hpp, a library of its own), and a headless one for tests
// (platform/desktop_headless.hpp). Only the GTK sources include toolkit headers.
//
// A Desktop is what the entry makes and what the desktop's handlers receive; code that works with
// the desktop takes the narrowest role it uses. Each role says which threads may call it.
//
// The roles are virtual bases: an implementation is a class per role, each deriving virtually from
// its role, joined under Desktop, and each role's members come from its class.
#include <memory>

#include "platform/desktop_types.hpp"
#include "platform/dialog_host.hpp"
#include "platform/event_loop.hpp"
#include "platform/menu_host.hpp"
#include "platform/page_bridge.hpp"
#include "platform/system_opener.hpp"
#include "platform/window_host.hpp"

namespace lwcore {

class Desktop : public virtual EventLoop,
                public virtual WindowHost,
                public virtual WindowControls,
                public virtual MenuHost,
                public virtual DialogHost,
                public virtual PageBridge,
                public virtual SystemOpener {
public:
    virtual ~Desktop() = default;
};

}  // namespace lwcore
