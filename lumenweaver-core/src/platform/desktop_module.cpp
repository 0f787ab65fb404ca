/*
 * Finds the desktop module beside the running executable, loads it on first need and forwards
 * calls through the function table it returns. Both public calls share one cached result, so a
 * failed load is remembered as well and not tried again. Only a table whose build text equals this
 * program's is used.
 */
#include "platform/desktop_module.hpp"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "desktop_module_build.hpp"

namespace lwcore {
namespace {

// Loaded once per process and never unloaded: the toolkit keeps threads and callbacks of its own.
fdn::Result<const GtkDesktopModule*> load_module() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fdn::fail("cannot find the running program: " + ec.message());
    // An absolute path: no library search path decides which module a shell loads.
    const auto path = exe.parent_path() / kGtkDesktopModuleFile;
    // RTLD_NOW resolves every symbol here, so a missing one fails the load with a message instead
    // of ending the program at a later call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fdn::fail(::dlerror());
    using Entry = const GtkDesktopModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, kGtkDesktopModuleEntry));
    const GtkDesktopModule* module = entry ? entry() : nullptr;
    // The tests run left to right: a missing entry function or an empty `build` pointer ends here,
    // before strcmp could read through it.
    if (!module || !module->build || std::strcmp(module->build, gtk_desktop_module_build()) != 0)
        return fdn::fail(path.string() + " belongs to another build of the shell");
    return module;
}

fdn::Result<const GtkDesktopModule*> module() {
    static const fdn::Result<const GtkDesktopModule*> loaded = load_module();
    return loaded;
}

}  // namespace

const char* gtk_desktop_module_build() { return LW_DESKTOP_MODULE_BUILD; }

fdn::Result<std::unique_ptr<Desktop>> load_gtk_desktop(std::shared_ptr<const DesktopContent> content,
                                                       std::optional<WebStorageFolders> storage) {
    auto loaded = module();
    if (!loaded) return fdn::fail(fdn::Error::context("cannot load the desktop module", loaded.error()));
    return (*loaded)->make_desktop(std::move(content), std::move(storage));
}

void present_gtk_error_dialog(std::string_view title, std::string_view text) {
    if (auto loaded = module()) (*loaded)->present_error_dialog(title, text);
}

}  // namespace lwcore
