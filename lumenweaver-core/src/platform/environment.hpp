#pragma once
// Environment variables and the known folders, the Linux way (XDG base directories).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lwcore::platform {

// The variable's value when it is set and valid UTF-8 text; an empty value counts as present.
std::optional<std::string> env_text(const char* name);

bool is_valid_utf8(std::string_view text);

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
