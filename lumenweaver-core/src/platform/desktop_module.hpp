#pragma once
// The GTK desktop lives in a module of its own, liblumenweaver-desktop.so beside the executable, that
// only a desktop start loads: the command-line words and the headless desktop never map the toolkit
// and its web engine, whose loading and relocation would otherwise dominate their start. The module
// exports one C function, named by kGtkDesktopModuleEntry, that returns its GtkDesktopModule.
#include <memory>
#include <optional>
#include <string_view>

#include "foundation/error.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_gtk.hpp"

namespace lwcore {

inline constexpr std::string_view kGtkDesktopModuleFile = "liblumenweaver-desktop.so";
inline constexpr const char* kGtkDesktopModuleEntry = "lw_gtk_desktop_module";

// What the module offers. `build` comes first and keeps its place: both sides compile in a digest of
// the headers whose types cross this boundary, and a module of another build is refused before any
// other member is touched.
struct GtkDesktopModule {
    const char* build;
    fdn::Result<std::unique_ptr<Desktop>> (*make_desktop)(std::shared_ptr<const DesktopContent> content,
                                                          std::optional<WebStorageFolders> storage);
    void (*present_error_dialog)(std::string_view title, std::string_view text);
};

// The digest this program was built with.
const char* gtk_desktop_module_build();

// make_gtk_desktop of the module beside the running executable, which is loaded on the first call.
// Fails with "cannot load the desktop module: <cause>" when it is missing, cannot be loaded or comes
// from another build.
fdn::Result<std::unique_ptr<Desktop>> load_gtk_desktop(std::shared_ptr<const DesktopContent> content,
                                                       std::optional<WebStorageFolders> storage = std::nullopt);

// present_error_dialog of the module; nothing when the module cannot be loaded (the start error is
// on standard error already).
void present_gtk_error_dialog(std::string_view title, std::string_view text);

}  // namespace lwcore
