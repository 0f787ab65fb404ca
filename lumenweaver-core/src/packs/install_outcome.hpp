#pragma once
// What one pack's install or pending-upgrade application came to, and what the install did to the
// pack's running service.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lwcore {

struct InstallOutcome {
    // The pack folder when the new tree is live; the pending folder when it was held back.
    std::filesystem::path path;
    std::string version;
    std::optional<std::string> reason;
    bool pending = false;
};

// Whether this shell's service of the pack was stopped for the swap, and the folder it ran with.
struct ReleaseResult {
    bool released = false;
    std::optional<std::string> dir;
};

// The one shell-log line that tells what became of a pack; `mode` names what produced it.
void log_install_outcome(std::string_view pack_id, const InstallOutcome& outcome, std::string_view mode);

}  // namespace lwcore
