#pragma once
// The fatal start-up error: always a line on standard error, and a modal message dialog when the
// desktop layer has installed one and a display is present.
#include <string_view>

#include "platform/environment.hpp"

namespace lwcore::platform {

inline constexpr std::string_view kStartFailedTitle = "Lumenweaver failed to start";
inline constexpr std::string_view kOpenFailedTitle = "Lumenweaver could not open";

// Shows one modal error dialog (error icon, OK only) and returns when the user closed it.
using ErrorDialogPresenter = void (*)(std::string_view title, std::string_view text);

// The presenter the desktop start chooses once: `presenter` when `env` has a display (DISPLAY or
// WAYLAND_DISPLAY set and not empty), none otherwise; without one (tests, headless runs) only
// standard error is used.
ErrorDialogPresenter error_dialog_presenter(ErrorDialogPresenter presenter, const Environment& env);

// Writes "[lumenweaver-core] <title>: <text>\n" to standard error, then shows the dialog through
// `presenter` when there is one.
void show_start_error(std::string_view title, std::string_view text, ErrorDialogPresenter presenter);

}  // namespace lwcore::platform
