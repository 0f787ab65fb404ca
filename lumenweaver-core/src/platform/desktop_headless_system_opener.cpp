// The headless desktop's system opener: a log line in place of the system's handler.
#include "platform/desktop_headless.hpp"

namespace lwcore {

fdn::Result<void> HeadlessSystemOpener::open_url(std::string_view url) {
    std::optional<std::string> failure = t_.opener_failure();
    // Callers may be on any thread; the line is written on the loop like every other.
    std::string line = (failure ? "open-url-failed " : "open-url ") + std::string(url);
    t_.desktop.post([this, line] { t_.log(line); });
    if (failure) return fdn::fail(*failure);
    return {};
}

fdn::Result<void> HeadlessSystemOpener::open_path(std::string_view path, bool reveal) {
    if (!reveal) TRY(check_openable_without_running(path));
    t_.log(std::string(reveal ? "reveal-path " : "open-path ") + std::string(path));
    return {};
}

void HeadlessSystemOpener::set_opener_failure(std::optional<std::string> text) {
    t_.set_opener_failure(std::move(text));
}

}  // namespace lwcore
