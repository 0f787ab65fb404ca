#pragma once
// The two scripts the shell gives pack windows, run in the top frame at document start after the
// shell's page API: the desktop bridge (window.lwcodeDesktop) for workbench windows, and the
// confirmation script, which puts the native OK/Cancel dialog behind window.confirm, for every pack
// window and app window. Both do nothing on a page without the shell's page API.
#include <string>
#include <string_view>

namespace lwcore {

// The bridge, whose `shell` member names the desktop layer ("lumenweaver"): its template with
// "__PLATFORM__" ("linux"), "__ARCH__" (this machine's architecture in the names pages know: "x64",
// "arm64", ...) and "__CORE_VERSION__" (the core version as a JSON string) filled in, each at every
// occurrence.
std::string bridge_init_script(std::string_view core_version);

// The bridge template before filling, for the fill rule's own test.
std::string_view bridge_script_template();

// The confirmation script: window.confirm becomes an async function that resolves true only for OK,
// and false (with "Confirmation unavailable; action cancelled." on the console) when the dialog fails.
std::string_view confirm_dialog_script();

// The architecture as pages name it: "x64" for x86_64, "arm64" for aarch64, "ia32" for i386 to
// i686, "arm" for 32-bit ARM; any other machine name as the system gives it.
std::string page_arch_name(std::string_view machine);

}  // namespace lwcore
