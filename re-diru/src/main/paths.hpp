#pragma once
// The path and environment rules every subsystem of the service shares: where state lives, where
// the user's home is, and which port the service listens on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/text.hpp"

namespace rediru {

// The folder the service's state files live under: LW_BASE_STATE_ROOT when it is set, UTF-8 and not
// empty (unchanged, read afresh on every call), otherwise `default_root` (callers pass the host
// profile's baseRoot). A value that is not an absolute path ends the process with exit code 2 after
// "FATAL: LW_BASE_STATE_ROOT must be an absolute directory" on standard error.
std::string state_root(std::string_view default_root);

// The user's home folder: HOME when it is set and UTF-8 (even empty), otherwise the system's
// temporary folder. Nothing is trimmed or normalised.
std::string home_dir();

inline constexpr std::uint16_t kDefaultPort = 3510;
// LW_BASE_PORT's rule: an optional "+", then decimal digits only (leading zeros allowed), at most
// 65535; anything else, or no value, gives 3510.
std::uint16_t port_from_text(std::optional<std::string_view> text);

using fdn::env_text;

// Ends the process at once with `code` after flushing the standard streams (the runtime's threads
// may still be running, so no static destructors).
[[noreturn]] void exit_now(int code);
// A fatal stop: "<what>: <detail>" on standard error, exit code 101.
[[noreturn]] void fatal_stop(std::string_view what, std::string_view detail);

}  // namespace rediru
