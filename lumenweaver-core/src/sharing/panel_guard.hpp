#pragma once
// Which caller may use the live Sharing panel's two session commands: only the `sharing` window
// showing the very panel the shell opened, on its port, for the worker home still configured.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sharing/live_panel.hpp"

namespace lwcore {

inline constexpr std::string_view kPanelOnly = "this command is available only to the Rovoze Sharing panel this device opened";

// The port of the admitted panel, or none when any check refuses.
std::optional<std::uint16_t> guard_sharing_panel(std::string_view label, const std::optional<std::string>& url,
                                                 const std::optional<LiveSharingPanel>& panel,
                                                 const std::optional<std::string>& worker_home);

}  // namespace lwcore
