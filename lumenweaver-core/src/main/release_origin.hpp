#pragma once
#include <string_view>

namespace lwcore {

// The maker's release host: it serves the pack feed by default and the shell's update feed.
inline constexpr std::string_view kReleaseOrigin = "https://releases.lumenweaver.app";

}  // namespace lwcore
