#include "platform/foreground_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "foundation/process.hpp"
#include "foundation/text.hpp"


namespace lwcore::platform {

fdn::Result<int> run_in_foreground(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const Environment& base,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
    // The system would see a text cut at its NUL byte and start something other than asked.
    auto holds_nul = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
    bool nul = holds_nul(program.native());
    for (const auto& a : args) nul = nul || holds_nul(a);
    for (const auto& [name, value] : env) nul = nul || holds_nul(name) || holds_nul(value);
    const std::vector<std::string> inherited = base.entries();
    for (const auto& e : inherited) nul = nul || holds_nul(e);
    if (nul) return fdn::fail("a word of the command holds a NUL byte", 0, std::string(fdn::kNulByteCode));

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (const std::string& inherited_entry : inherited) {
        const std::string_view entry(inherited_entry);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool replaced =
            std::any_of(env.begin(), env.end(), [&](const auto& added) { return added.first == name; });
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child stays in the shell's process group, so the terminal treats it as the foreground
    // program (it may read the terminal). Like system(3): Ctrl-C in the shared terminal reaches the child, which decides; the shell only
    // reports the child's code. The child gets the default dispositions back.
    struct sigaction ignore{}, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv_text[0].c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    fdn::Result<int> result = fdn::fail(fdn::errno_text(rc));
    if (rc == 0) {
        int status = 0;
        pid_t w;
        do {
            w = waitpid(pid, &status, 0);
        } while (w < 0 && errno == EINTR);
        if (w < 0) result = fdn::fail(fdn::errno_text(errno));
        else result = fdn::exit_code_from_wait_status(status);
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return result;
}

}  // namespace lwcore::platform
