#pragma once
// The path and environment rules every subsystem of the service shares: where state lives, where
// the user's home is, and which port the service listens on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "service_core/environment.hpp"

namespace rediru {

// The code of a state root that is not an absolute path; start-up ends the process on it.
inline constexpr std::string_view kStateRootNotAbsolute = "STATE_ROOT_NOT_ABSOLUTE";

// The folder the service's state files live under: LW_BASE_STATE_ROOT when it is set, UTF-8 and not
// empty (unchanged, read afresh on every call), otherwise `default_root` (callers pass the host
// profile's baseRoot). A value that is not an absolute path fails with
// "LW_BASE_STATE_ROOT must be an absolute directory" (code kStateRootNotAbsolute).
fdn::Result<std::string> state_root(const Environment& env, std::string_view default_root);

// The user's home folder: HOME when it is set and UTF-8 (even empty), otherwise the system's
// temporary folder. Nothing is trimmed or normalised.
std::string home_dir(const Environment& env);

// `configured` (serviceRegistryPath) as written when not empty; else
// "Documents/LW-Product-Workspace/service-registry.json" under the home folder. The folder that
// holds it is the product workspace, whose ".run/logs" the log browser shows.
std::string service_registry_path(const Environment& env, std::string_view configured);

inline constexpr std::uint16_t kDefaultPort = 3510;
// LW_BASE_PORT's rule: an optional "+", then decimal digits only (leading zeros allowed), at most
// 65535; anything else, or no value, gives 3510.
std::uint16_t port_from_text(std::optional<std::string_view> text);

// The platform's ordinary joining: one separator between folder and part where needed.
std::string join_path(std::string_view folder, std::string_view part);

}  // namespace rediru
