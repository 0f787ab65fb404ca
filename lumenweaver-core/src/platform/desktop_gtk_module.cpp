// The one symbol that liblumenweaver-desktop.so exports (everything else in it is hidden).
#include "desktop_module_build.hpp"
#include "platform/desktop_gtk.hpp"
#include "platform/desktop_module.hpp"

extern "C" __attribute__((visibility("default"))) const lwcore::GtkDesktopModule* lw_gtk_desktop_module() {
    static const lwcore::GtkDesktopModule module{LW_DESKTOP_MODULE_BUILD, &lwcore::make_gtk_desktop,
                                                 &lwcore::present_error_dialog};
    return &module;
}
