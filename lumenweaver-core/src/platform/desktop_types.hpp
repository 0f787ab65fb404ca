#pragma once
// What more than one role of the desktop speaks of: the content the shell hands its desktop, and
// points, sizes and pictures. Each role's own values sit with the role (platform/event_loop.hpp,
// window_host.hpp, menu_host.hpp, dialog_host.hpp, page_bridge.hpp, system_opener.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "platform/local_origin.hpp"

namespace lwcore {

// The aggregate of the roles (platform/desktop.hpp): what the entry makes.
class Desktop;
// The roles of one desktop as separate references (platform/desktop_roles.hpp): what the handlers of
// windows, menu items and page calls receive.
struct DesktopRoles;

// What the shell hands its desktop: the pages served at the local page origin, the scripts every
// page runs before its own code, the icons, the application identifier (the tray's id) and the
// product's name and version.
struct DesktopContent {
    std::string identifier;
    // What the platform's About item shows.
    std::string product_name;
    std::string version;
    // The page of a key at the local page origin; none for a key that is not served.
    std::function<std::optional<fdn::Result<ServedPage>>(std::string_view key)> serve_page;
    std::vector<std::string> page_scripts;
    std::vector<std::uint8_t> window_icon_rgba;  // 16 x 16, rows top to bottom
    std::vector<std::uint8_t> icon_png;          // the picture windows and the tray show
    // The environment of the programs the desktop starts itself (the system's opener), as NAME=value
    // entries: the shell's own, as its entry read it once.
    std::vector<std::string> child_environment;
};

struct Point {
    int x = 0, y = 0;
};

struct Size {
    int width = 0, height = 0;
};

struct Rect {
    Point position;
    Size size;
};

// A picture as 8-bit RGBA pixels, rows top to bottom. `rgba` is empty when only the size is known.
struct Image {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

}  // namespace lwcore
