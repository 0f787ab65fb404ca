#pragma once
// The shell's built-in application configuration: fixed when the program is built, read from no
// file, and built once per process into the application context.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/embedded_pages.hpp"
#include "app_config/permissions.hpp"
#include "foundation/error.hpp"
#include "platform/desktop_types.hpp"

namespace lwcore {

inline constexpr std::string_view kProductName = "Lumenweaver";
inline constexpr std::string_view kVersion = "1.3.114";
// The maker's web domain in reverse order, then "core".
inline constexpr std::string_view kIdentifier = "app.lumenweaver.core";
inline constexpr std::string_view kPackageName = "lumenweaver-core";
inline constexpr std::string_view kDescription =
    "Lumenweaver Core \u2014 one installer, one shared runtime, on-demand capability packs";
inline constexpr std::string_view kFrontendLocation = "./ui";
// The release host also serves the pack feed by default.
inline constexpr std::string_view kReleaseOrigin = "https://releases.lumenweaver.app";
inline constexpr std::string_view kUpdaterEndpoint =
    "https://releases.lumenweaver.app/v2/core/{{target}}-{{arch}}/latest.json";
// Standard base64 of the minisign public-key file of the release signer, supplied at build time
// (CMake cache variable LW_UPDATER_PUBKEY); by default the public half of a key pair the build made.
// One file holds it, so that a build folder's own key changes that file's compilation alone.
std::string_view updater_pubkey();

struct UpdaterSettings {
    bool active = true;
    bool dialog = false;
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowIcon {
    unsigned width = 16, height = 16;
    std::vector<std::uint8_t> rgba;  // rows top to bottom
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_location;
    std::vector<std::string> bundle_icons;
    bool global_page_api = true;
    UpdaterSettings updater;
};

struct AppContext {
    AppConfig config;
    PageSet pages;
    WindowIcon default_window_icon;
    std::vector<std::uint8_t> icon_png;  // the picture windows and the tray show
    PackageInfo package;
    const PermissionTable* permissions = nullptr;
    std::array<std::string_view, 4> page_api_scripts;
};

// Builds the application context around the already built page set. Cannot fail for the fixed values.
AppContext build_context(PageSet pages);

// Error codes of build_context_on_large_stack: the thread could not be created, or it ended without
// a context.
inline constexpr std::string_view kLargeStackThreadCode = "LARGE_STACK_THREAD";
inline constexpr std::string_view kContextBuildCode = "CONTEXT_BUILD";

// Runs build_context on a thread of its own with an 8 MiB stack and waits for it. Fails with
// "unable to create thread with 8MiB stack" (kLargeStackThreadCode) when the thread cannot be created.
fdn::Result<AppContext> build_context_on_large_stack(PageSet pages);

// The updater endpoint with {{target}} and {{arch}} filled in for this build ("linux", "x86_64").
std::string updater_endpoint_for_this_build(const UpdaterSettings& settings);

// The four scripts every page runs before its own code: page API, dialog, opener, updater.
std::array<std::string_view, 4> page_api_scripts();

// What the desktop needs of the context: the embedded pages, the page scripts, the icons and the
// identifier.
DesktopContent desktop_content(const AppContext& context);

}  // namespace lwcore
