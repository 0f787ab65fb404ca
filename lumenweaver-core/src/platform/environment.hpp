#pragma once
// Environment variables and the known folders, the Linux way (XDG base directories).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/text.hpp"

namespace lwcore::platform {

using fdn::env_text;

enum class KnownFolder {
    // Roaming and local application data: $XDG_DATA_HOME, else $HOME/.local/share.
    ApplicationData,
    LocalApplicationData,
    // $HOME, else $USERPROFILE.
    UserProfile,
    // $XDG_DOCUMENTS_DIR, else $HOME/Documents.
    Documents,
};

// None when the folder cannot be derived from the environment.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace lwcore::platform
