/*
 * Makes this program the user's handler for its link scheme in two independent steps: a desktop
 * entry is written to the application data folder, then xdg-mime is told to use it. The entry goes
 * first so that the registrar can find the file it names.
 */
#include "main/link_scheme.hpp"

#include <filesystem>
#include <system_error>

#include "foundation/fs.hpp"
#include "foundation/process.hpp"
#include "platform/desktop_entry.hpp"
#include "records/install_layout.hpp"

namespace lwcore {

std::string own_executable_text() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return "lumenweaver-core";
    // The name that later updates keep, not the release this run comes from.
    return installed_program(path).string();
}

std::string link_scheme_entry(std::string_view executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Lumenweaver\n"
           "Exec=" +
           platform::desktop_entry_exec_argument(executable) +
           " --tray-only %u\n"
           "MimeType=x-scheme-handler/lumenweaver;\n"
           "NoDisplay=true\n";
}

void register_link_scheme(const platform::Environment& env, std::string_view executable,
                          std::chrono::milliseconds limit) {
    // A missing data folder or a failed write skips only the entry; the registrar below still
    // runs, and an entry from an earlier start may still serve it.
    if (auto data = platform::known_folder(platform::KnownFolder::ApplicationData, env)) {
        const auto folder = *data / "applications";
        if (fdn::create_folders(folder.string()))
            (void)fdn::replace_file((folder / kLinkSchemeEntryName).string(), link_scheme_entry(executable));
    }
    fdn::ProcessSpec spec;
    spec.program = "xdg-mime";
    spec.args = {"default", std::string(kLinkSchemeEntryName), "x-scheme-handler/lumenweaver"};
    // Ends with the shell even while it is still waited for.
    spec.kill_with_parent = true;
    // Applied before the run so that the registrar starts with the environment passed in.
    env.start_with(spec);
    fdn::RunOptions options;
    options.timeout = limit;
    (void)fdn::run_process(spec, options);
}

}  // namespace lwcore
