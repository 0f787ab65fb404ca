#pragma once
// The desktop on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator: the only part of the shell that links
// the toolkit.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "foundation/error.hpp"
#include "platform/desktop.hpp"

namespace lwcore {

// Where the web views keep what they store: local storage, databases and the like under `data`,
// their caches under `cache`.
struct WebStorageFolders {
    std::filesystem::path data;
    std::filesystem::path cache;
};

// Fails when no display can be opened. The web views of every desktop of the process share one web
// context: with `storage`, the first desktop's folders; without, the web engine's own default ones.
fdn::Result<std::unique_ptr<Desktop>> make_gtk_desktop(std::shared_ptr<const DesktopContent> content,
                                                       std::optional<WebStorageFolders> storage = std::nullopt);

// A modal error message box without owner window (error icon, OK only) that returns when the user
// closed it; does nothing when no display can be opened.
void present_error_dialog(std::string_view title, std::string_view text);

}  // namespace lwcore
