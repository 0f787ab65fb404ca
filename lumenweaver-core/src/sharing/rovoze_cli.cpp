#include "sharing/rovoze_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/environment.hpp"
#include "platform/foreground_process.hpp"

namespace lwcore {

fdn::Result<std::filesystem::path> rovoze_launcher_path(const platform::Environment& env) {
    auto home = platform::known_folder(platform::KnownFolder::UserProfile, env);
    if (!home) return fdn::fail("cannot locate the user home directory");
    return *home / ".rovoze" / "bin" / "rovoze";
}

fdn::Result<int> run_rovoze_cli_passthrough(const Installation&, const platform::Environment& env,
                                            const std::vector<std::string>& args) {
    const std::filesystem::path launcher = TRY(rovoze_launcher_path(env));
    struct stat st{};
    if (::stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(launcher.c_str(), X_OK) != 0)
        return fdn::fail("the installed Rovoze worker program is unavailable: " + launcher.string() +
                         " is not an executable file");
    auto code = platform::run_in_foreground(launcher, args);
    if (!code) return fdn::fail(fdn::Error::context("cannot launch installed Rovoze", code.error()));
    return *code;
}

}  // namespace lwcore
