#pragma once
// The updater plugin's operations as pages call them: checking the release feed, downloading a
// release and installing it. The self-update is not part of this build yet: every operation answers
// that it is not available.
#include <string_view>

#include "foundation/error.hpp"

namespace lwcore {

inline constexpr std::string_view kUpdaterNotAvailableCode = "UPDATER_NOT_AVAILABLE";

// The updater plugin's commands: "check", "download", "install", "download_and_install".
bool is_updater_operation(std::string_view operation);

// Runs one operation with the page's JSON arguments and answers its JSON reply.
fdn::Result<std::string> run_updater_operation(std::string_view operation, std::string_view args_json);

}  // namespace lwcore
