#pragma once
// The per-user registration of the `lumenweaver:` link scheme: a desktop entry that starts this
// executable tray-only with the link, made the user's default handler of the scheme.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace lwcore {

// Where the session looks for the handler: applications/lumenweaver.desktop in the user's data folder.
inline constexpr std::string_view kLinkSchemeEntryName = "lumenweaver.desktop";

// The running executable's full path, or "lumenweaver-core" when the system cannot tell it.
std::string own_executable_text();

// The entry's bytes: a hidden application entry whose Exec line is the executable (quoted by the
// entry rules), "--tray-only" and the link, for the scheme's MIME type.
std::string link_scheme_entry(std::string_view executable);

// Writes the entry (atomically; the folders made when missing), then runs `xdg-mime default
// lumenweaver.desktop x-scheme-handler/lumenweaver` found through PATH. The registrar gets `limit` to
// end; then its process group is killed. Nothing is reported: an entry that cannot be written, a
// registrar that is missing, fails or hangs leaves the scheme as it was, and the start goes on.
// Blocks its caller for at most about `limit`.
void register_link_scheme(const platform::Environment& env, std::string_view executable,
                          std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace lwcore
