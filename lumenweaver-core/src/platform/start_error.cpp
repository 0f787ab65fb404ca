/*
 * Reports a fatal start-up error on standard error first, then in a dialog if a presenter was
 * chosen.
 */
#include "platform/start_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace lwcore::platform {
ErrorDialogPresenter error_dialog_presenter(ErrorDialogPresenter presenter, const Environment& env) {
    const bool display = env.has_value("DISPLAY") || env.has_value("WAYLAND_DISPLAY");
    return display ? presenter : nullptr;
}

void show_start_error(std::string_view title, std::string_view text, ErrorDialogPresenter presenter) {
    std::string line = "[lumenweaver-core] ";
    line += title;
    line += ": ";
    line += text;
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        // One write may take only part of the line, so the loop sends the rest. A failure other
        // than EINTR ends the loop, and the dialog is still shown.
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (presenter) presenter(title, text);
}

}  // namespace lwcore::platform
