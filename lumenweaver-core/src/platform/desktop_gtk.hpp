#pragma once
// The desktop on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator: the only part of the shell that links
// the toolkit.
#include <memory>
#include <string_view>

#include "foundation/error.hpp"
#include "platform/desktop.hpp"

namespace lwcore {

// Fails when no display can be opened.
fdn::Result<std::unique_ptr<Desktop>> make_gtk_desktop(std::shared_ptr<const DesktopContent> content);

// A modal error message box without owner window (error icon, OK only) that returns when the user
// closed it; does nothing when no display can be opened.
void present_error_dialog(std::string_view title, std::string_view text);

}  // namespace lwcore
