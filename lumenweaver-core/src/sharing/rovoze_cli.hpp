#pragma once
// The worker's command-line program `rovoze`: where the shell finds it, the command line it builds,
// one run of a subcommand with a secret on standard input and redacted output, and the shell's own
// command-line word that passes its arguments through to the installed program.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"
#include "supervisor/service_process.hpp"

namespace lwcore {

// A command line of the worker's program: the program, its arguments and the variables added to the
// environment the shell passes on. No working folder and no standard streams: the user of the
// command chooses them.
struct RovozeCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};

// The program as the "team" pack holds it: the shared Node and the pack's entry script.
struct PackCli {
    std::filesystem::path node;
    std::filesystem::path script;
};

// The port the program is told for the "flow" pack when the manifest names none.
inline constexpr std::uint16_t kDefaultFlowPort = 3200;

// The per-user launcher ~/.rovoze/bin/rovoze (home: HOME, else USERPROFILE); the error is
// "cannot locate the user home directory" when neither is set.
fdn::Result<std::filesystem::path> rovoze_launcher_path(const platform::Environment& env);

// The shared Node and the entry script of the first "team" pack of the manifest, in the pack's
// folder as the pack bases give it; none without such a pack, entry or folder. The files are not
// looked at.
std::optional<PackCli> locate_pack_cli(const Installation& installation);

// The Node form: node --preserve-symlinks --preserve-symlinks-main <script> <args...>, with
// ROVOZE_BUNDLE_ROOT (the script's fourth parent folder), ROVOZE_LWFLOW_ROOT and ROVOZE_LWFLOW_PORT.
// A script with fewer than four parents: "bundled Rovoze CLI has no bundle root".
fdn::Result<RovozeCommand> node_rovoze_cli_command(const std::filesystem::path& node,
                                                   const std::filesystem::path& script,
                                                   const std::filesystem::path& flow_dir, std::uint16_t flow_port,
                                                   const std::vector<std::string>& args);

// The command for `args`, from the first candidate that is there: the installed program (Node form,
// both files regular and not links), the launcher ~/.rovoze/bin/rovoze, else the bare name `rovoze`,
// looked up when it starts in the absolute folders of PATH. The user home must be known in every
// case. An installed program whose command cannot be built ends the search with that text.
fdn::Result<RovozeCommand> rovoze_cli_command(const Installation& installation, const platform::Environment& env,
                                              const std::vector<std::string>& args);

// The result of one run: the exit code and both output streams, decoded and redacted.
struct CliRunReport {
    bool ok = false;
    int exit_code = 0;
    std::string out;
    std::string err;
};

// {ok, exitCode, stdout, stderr}, in this order.
fdn::json::Value cli_run_report_json(const CliRunReport& report);

inline constexpr std::chrono::seconds kRovozeCliLimit{180};

// The code of run_rovoze_cli's "rovoze CLI unavailable: {}" when the program could not be started, for
// callers that word that case their own way.
inline constexpr std::string_view kRovozeCliNotStartedCode = "ROVOZE_CLI_NOT_STARTED";
inline constexpr std::string_view kRovozeCliNotStartedPrefix = "rovoze CLI unavailable: ";
// The code of the text of a run that did not end within its limit.
inline constexpr std::string_view kRovozeCliTimedOutCode = "ROVOZE_CLI_TIMED_OUT";

struct CliRun {
    // Not empty: the first names the subcommand.
    std::vector<std::string> args;
    // Handed over on standard input as one line; standard input is the null device without it.
    std::optional<std::string> stdin_secret;
    // Replaced by "[REDACTED]" in both outputs.
    std::optional<std::string> redact_secret;
    // ROVOZE_WORKER_HOME for the program; without it the variable stays as the shell has it.
    std::optional<std::filesystem::path> home;
    // How long the caller waits for the end; the program itself is never stopped.
    std::chrono::seconds limit = kRovozeCliLimit;
    // Both outputs whole (as far as the collector keeps them) rather than cut for a page: for output
    // that is read as a document.
    bool whole_output = false;
    // When the wait ends at the limit: handed a probe that tells whether the program still runs.
    std::function<void(std::function<bool()>)> on_left_running;
};

// Runs one subcommand to its end (or to the limit) and reports it; a non-zero exit is a report, not
// a failure. The program starts in a job of the shell's `jobs` that stays open when the run ends, so
// what the program starts (the gateway of `up`) runs on while the shell lives. Failures: the command's
// text, "rovoze CLI unavailable: {}", "cannot hand the install code to rovoze onboard: {}", "rovoze
// {} did not finish within {}s; it keeps running in the background — check the log folder",
// "rovoze CLI did not finish: {}". No secret appears in any of them.
fdn::Result<CliRunReport> run_rovoze_cli(const Installation& installation, ServiceJobs& jobs, const platform::Environment& env,
                                         const CliRun& run);

// The shell's word `rovoze <args...>`: runs the installed program (Node form only) with these words
// and the shell's own standard streams, and waits for it. Result: the program's exit code. Refused
// while a "team" upgrade waits in the data folder ("Rovoze update to {} is pending; finish the
// installed pack update before running its CLI") and without the installed program ("the installed
// Rovoze pack or bundled Node is unavailable").
fdn::Result<int> run_rovoze_cli_passthrough(const Installation& installation, const platform::Environment& env,
                                            const std::vector<std::string>& args);

// One output stream of the program as text for a page: invalid UTF-8 replaced by U+FFFD, every
// occurrence of a non-empty secret replaced by "[REDACTED]", then cut to its first 1600 characters
// (Unicode scalar values).
std::string redact_install_code(std::string_view bytes, const std::optional<std::string>& secret);

// "failed to run rovoze up: {}" with the error's text.
std::string format_up_failure(const fdn::Error& error);

// The shell's own executable: the running one when its file name is `lumenweaver-core` or
// `Lumenweaver` (ASCII letters of either case), else the first regular file of these names in
// <local application data>/Lumenweaver, <local application data>/Programs/Lumenweaver and
// <install prefix>/Lumenweaver; none otherwise. `running` and `install_prefix` are the
// running executable and the prefix the program was built for.
std::optional<std::filesystem::path> find_shell_executable(const platform::Environment& env);
std::optional<std::filesystem::path> find_shell_executable(const std::filesystem::path& running,
                                                           const platform::Environment& env,
                                                           const std::optional<std::filesystem::path>& install_prefix);

}  // namespace lwcore
