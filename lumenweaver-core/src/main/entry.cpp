/*
 * Turns the process arguments into one of the shell's command-line words or, failing those, the
 * desktop start, and turns the result into an exit code. run_shell reads the arguments, peels off
 * the passthrough word before option parsing, then picks the path from the first remaining word.
 * Every word path bootstraps the core first and works on the installation that gives back, and a
 * failure becomes one prefixed line on standard error and exit code 1. The pack-starting word
 * differs in its ending: it stays resident, and a signal thread ends the process.
 */
#include "main/entry.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main/bootstrap.hpp"
#include "main/command_line.hpp"
#include "main/desktop_start.hpp"
#include "packs/pack_store.hpp"
#include "platform/standard_streams.hpp"
#include "sharing/rovoze_cli.hpp"
#include "supervisor/pack_works.hpp"
#include "supervisor/supervisor.hpp"

namespace lwcore {
namespace {

constexpr std::string_view kProfileUsage =
    "usage: lumenweaver-core [--profile full|compute] profile status | profile switch <full|compute> | profile ensure";

// The newline is joined to the text first, so the whole line goes out in a single fwrite, and the
// flush pushes it out before the process can end.
void write_line(std::FILE* stream, std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// The result is always 1, so a caller can report and leave in one statement with `return
// fail_with(...)`.
int fail_with(std::string_view prefix, std::string_view text) {
    write_line(stderr, std::string(prefix) + std::string(text));
    return 1;
}

// One result line on standard output; a line that cannot be written fails the word.
fdn::Result<void> print_line(std::string_view text) {
    return platform::write_standard_output(std::string(text) + "\n");
}

int run_install_pack(const CommandLine& cl, const platform::Environment& env) {
    auto state = bootstrap_core(BootstrapOptions{cl.profile_override, false}, env);
    if (!state) return fail_with("install failed: ", state.error().text);
    // Word 0 is the command itself, so `install-pack a b` gives the ids a and b. With no ids the
    // list is empty and is handed on as it is.
    std::vector<std::string> ids(cl.words.begin() + 1, cl.words.end());
    // The install takes its pack claims and service hooks from this supervisor, so it is made
    // first and stays in scope until the call has returned.
    SupervisorState supervisor(state->installation, env);
    auto installed =
        install_pack_from_feed(*state->installation, ids, supervisor.pack_claims, pack_service_hooks(supervisor.context()),
                               print_line, env);
    if (!installed) return fail_with("install failed: ", installed.error().text);
    // An output failure that shows up only at the close still gives exit code 1, although the
    // packs are installed by then.
    if (auto closed = platform::close_standard_output(); !closed) return fail_with("install failed: ", closed.error().text);
    return 0;
}

// Parks the main thread once the packs run. The process then ends through the _Exit of the signal
// thread, which is why run_start_pack needs no return after this call.
[[noreturn]] void wait_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Ctrl-C (SIGINT, and SIGTERM with it) and the terminal closing (SIGHUP) stop the services this
// process started and its session broker, then end it with 130 (129 for SIGHUP). The signals are
// blocked before any thread starts, so only the waiting thread ever receives them.
void handle_start_pack_signals(std::shared_ptr<SupervisorState> supervisor, std::shared_ptr<SessionBrokerHandle> broker) {
    // These must be the same three signals that run_start_pack blocks: sigwait needs its signals
    // blocked, and one blocked but not waited for would just stay pending.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    std::thread([set, supervisor = std::move(supervisor), broker = std::move(broker)] {
        int sig = 0;
        // sigwait returns an error number instead of setting errno, and `sig` holds a signal only
        // after a zero return, so any other result waits again.
        while (sigwait(&set, &sig) != 0) {
        }
        stop_services_on_shell_exit(supervisor->context());
        if (broker) stop_session_broker(*broker);
        // _Exit runs no destructors or exit handlers and need not flush stdio, so open streams are
        // flushed by hand. SIGHUP is 1, which gives 129; SIGINT and SIGTERM both give 130.
        std::fflush(nullptr);
        std::_Exit(sig == SIGHUP ? 128 + SIGHUP : 130);
    }).detach();
}

int run_start_pack(const CommandLine& cl, const platform::Environment& env) {
    // A new thread inherits the mask of the thread that creates it, so the block has to come
    // before bootstrap_core. A signal that arrives during the bootstrap stays pending until the
    // waiting thread takes it.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto state = bootstrap_core(BootstrapOptions{cl.profile_override, true}, env);
    if (!state) return fail_with("start failed: ", state.error().text);
    auto supervisor = std::make_shared<SupervisorState>(state->installation, env);
    handle_start_pack_signals(supervisor, state->session_broker);
    // Packs start one after another in the order given, and the first failure ends the word
    // without trying the later ids. A pack that is already running, or whose port another process
    // serves, counts as success and gets its own line.
    for (std::size_t i = 1; i < cl.words.size(); ++i) {
        const std::string& id = cl.words[i];
        auto launched = launch_pack_service(supervisor->context(), id);
        if (!launched) return fail_with("start failed: ", launched.error().text);
        const std::string port = std::to_string(launched->port);
        std::string line;
        switch (launched->outcome) {
            case LaunchOutcome::Spawned: line = "pack " + id + " started and healthy on :" + port; break;
            case LaunchOutcome::AlreadyOurs: line = "pack " + id + " already running on :" + port; break;
            case LaunchOutcome::AdoptedForeign:
                line = "pack " + id + ": :" + port +
                       " was ALREADY served by a process Lumenweaver did not start; attached read-only, nothing was "
                       "launched";
                break;
        }
        if (auto printed = print_line(line); !printed) return fail_with("start failed: ", printed.error().text);
    }
    if (auto printed = print_line("running; Ctrl-C to stop"); !printed)
        return fail_with("start failed: ", printed.error().text);
    wait_forever();
}

fdn::Result<void> print_selection(const ProfileSelection& selection) {
    auto text = serialize_profile_selection(selection);
    if (!text) return fdn::fail(fdn::Error::context("cannot serialize profile status", std::move(text.error())));
    return print_line(*text);
}

fdn::Result<void> profile_command(const CommandLine& cl, const platform::Environment& env) {
    const auto& w = cl.words;
    // A bare `profile` means `profile status`.
    const std::string sub = w.size() >= 2 ? w[1] : "status";
    // The word count must match exactly: `profile switch` without an id, or with two, falls
    // through to the usage error at the end.
    if ((sub == "switch" || sub == "set") && w.size() == 3) {
        if (cl.profile_override)
            return fdn::fail("profile switch cannot be combined with --profile; use one selection mechanism");
        // The bootstrap with the new id as override never reads the old marker, so a switch also
        // repairs a damaged one.
        auto booted = TRY(bootstrap_core(BootstrapOptions{w[2], false}, env));
        // Runs only after the bootstrap has accepted the new id, so an id that it rejects leaves
        // the stored selection untouched.
        auto selection = TRY(switch_install_profile(booted.installation->manifest, booted.installation->data_dir, w[2]));
        return print_selection(selection);
    }
    // Unlike a switch, the other subcommands accept `--profile`, so status and ensure look at the
    // profile it names for this run.
    auto booted = TRY(bootstrap_core(BootstrapOptions{cl.profile_override, false}, env));
    const Installation& inst = *booted.installation;
    if (sub == "status" && w.size() <= 2) return print_selection(inst.profile);
    if (sub == "ensure" && w.size() == 2) {
        // Only defaults without a pack folder are fetched. With defaults a and b, and a already
        // found, the install gets just b; with both found, no feed is contacted.
        std::vector<std::string> missing;
        for (const auto& id : inst.profile.default_packs)
            if (!resolve_pack_dir(inst.resource_dir, inst.data_dir, id)) missing.push_back(id);
        if (missing.empty()) return print_line("profile " + inst.profile.profile_id + " defaults already available");
        SupervisorState supervisor(booted.installation, env);
        TRY(install_pack_from_feed(inst, missing, supervisor.pack_claims, pack_service_hooks(supervisor.context()), print_line,
                                   env));
        return {};
    }
    return fdn::fail(std::string(kProfileUsage));
}

}  // namespace

int run_shell(int argc, char** argv, const platform::Environment& env) {
    // Both settings come before any output. With SIGPIPE ignored, writing to a pipe whose reader
    // has gone returns an error instead of killing the process, so print_line can report it.
    platform::hold_closed_standard_streams();
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    // Tested on the raw first argument, before parse_command_line, so everything after the word
    // reaches the passthrough unchanged, a `--profile` of its own included. The passthrough's own
    // code becomes the exit code.
    if (!args.empty() && args[0] == "rovoze") {
        std::vector<std::string> rest(args.begin() + 1, args.end());
        auto state = bootstrap_core(BootstrapOptions{}, env);
        if (!state) return fail_with("Rovoze command failed: ", state.error().text);
        auto code = run_rovoze_cli_passthrough(*state->installation, env, rest);
        if (!code) return fail_with("Rovoze command failed: ", code.error().text);
        return *code;
    }

    auto parsed = parse_command_line(std::move(args));
    if (!parsed) return fail_with("profile selection failed: ", parsed.error().text);
    // The parser sees only the arguments after the program path, so the path is filled in here.
    // argc may be 0, in which case it stays empty.
    if (argc > 0 && argv[0]) parsed->program = argv[0];
    const CommandLine& cl = *parsed;
    const std::string word = cl.words.empty() ? std::string() : cl.words[0];

    if (word == "install-pack") return run_install_pack(cl, env);
    if (word == "start-pack") return run_start_pack(cl, env);
    if (word == "profile") {
        if (auto r = profile_command(cl, env); !r) return fail_with("profile command failed: ", r.error().text);
        if (auto closed = platform::close_standard_output(); !closed)
            return fail_with("profile command failed: ", closed.error().text);
        return 0;
    }
    // An empty command line and any unrecognised word both end up here, so the arguments of a link
    // start reach the desktop path too.
    return run_desktop_start(cl, env);
}

}  // namespace lwcore
