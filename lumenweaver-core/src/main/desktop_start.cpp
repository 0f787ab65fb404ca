#include "main/desktop_start.hpp"

#include "main/bootstrap.hpp"
#include "main/shell_log.hpp"
#include "platform/start_error.hpp"

namespace lwcore {

// Until the desktop layer lands: the full bootstrap with its start error, then a clear refusal.
int run_desktop_start(const CommandLine& command_line) {
    auto state = bootstrap_core(BootstrapOptions{command_line.profile_override, true});
    if (!state) {
        platform::show_start_error(platform::kStartFailedTitle, state.error().text);
        return 1;
    }
    append_core_log("the desktop shell is not available yet in this build; use the command-line words");
    return 1;
}

}  // namespace lwcore
