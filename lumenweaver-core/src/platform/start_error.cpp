#include "platform/start_error.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace lwcore::platform {
namespace {

std::atomic<ErrorDialogPresenter> g_presenter{nullptr};

}  // namespace

void set_error_dialog_presenter(ErrorDialogPresenter presenter, const Environment& env) {
    const bool display = env.has_value("DISPLAY") || env.has_value("WAYLAND_DISPLAY");
    g_presenter.store(display ? presenter : nullptr);
}

void show_start_error(std::string_view title, std::string_view text) {
    std::string line = "[lumenweaver-core] ";
    line += title;
    line += ": ";
    line += text;
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (auto presenter = g_presenter.load()) presenter(title, text);
}

}  // namespace lwcore::platform
