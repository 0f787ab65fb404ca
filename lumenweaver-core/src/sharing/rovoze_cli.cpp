/*
 * Finds the Rovoze program, builds its command and runs it, either captured under a time limit or
 * in the foreground. run_rovoze_cli takes its command from rovoze_cli_command, starts it as a
 * service process, hands over an optional secret on stdin and lets a collector gather the output,
 * so a run can outlast the wait for it. run_rovoze_cli_passthrough accepts only the installed
 * pack. find_shell_executable is a separate search for the shell's own program.
 */
#include "sharing/rovoze_cli.hpp"

#include <sys/stat.h>

#include <future>
#include <memory>
#include <system_error>

#include "foundation/process.hpp"
#include "foundation/text.hpp"
#include "foundation/utf8.hpp"
#include "packs/pack_folders.hpp"
#include "platform/foreground_process.hpp"
#include "records/install_layout.hpp"
#include "supervisor/service_process.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTeamPack = "team";
constexpr std::string_view kFlowPack = "flow";
constexpr std::size_t kReportCharacters = 1600;
// Bytes kept of each stream: far more than 1600 characters need (4 bytes each at most, plus a secret
// that ends past the cut), so what is kept redacts and cuts as the whole stream would.
constexpr std::size_t kOutputKept = 256 * 1024;

// The folder above `p`, none for the empty path and a root: a relative "a" has the empty path above
// it, so "a/b/c/d" has four parents and "/a/b/c" three.
std::optional<fs::path> parent_of(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // a trailing "/"
    if (p.empty() || !p.has_relative_path()) return std::nullopt;
    return p.parent_path();
}

// Exists as a regular file itself, not through a link.
bool regular_file_not_link(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Follows links, unlike the check above, so a launcher that is a link to a regular file counts.
bool regular_file(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const PackSpec* manifest_pack(const Installation& installation, std::string_view id) {
    for (const auto& pack : installation.manifest.packs)
        if (pack.id == id) return &pack;
    return nullptr;
}

// The installed program with both of its files in place.
std::optional<PackCli> installed_pack_cli(const Installation& installation) {
    auto cli = locate_pack_cli(installation);
    // One missing or linked file rules out the pack as a whole; rovoze_cli_command then tries the
    // launcher, and the passthrough refuses.
    if (!cli || !regular_file_not_link(cli->node) || !regular_file_not_link(cli->script)) return std::nullopt;
    return cli;
}

fdn::Result<RovozeCommand> installed_command(const Installation& installation, const PackCli& cli,
                                             const std::vector<std::string>& args) {
    // When no flow folder resolves, the path under the resource folder is passed on without a
    // check that it exists.
    const fs::path flow_dir = resolve_pack_dir(installation.resource_dir, installation.data_dir, kFlowPack)
                                  .value_or(installation.resource_dir / "packs" / kFlowPack);
    const PackSpec* flow = manifest_pack(installation, kFlowPack);
    return node_rovoze_cli_command(cli.node, cli.script, flow_dir, flow ? flow->port : kDefaultFlowPort, args);
}

fdn::ProcessSpec process_spec(const RovozeCommand& command) {
    fdn::ProcessSpec spec;
    spec.program = command.program.string();
    spec.args = command.args;
    spec.set_env = command.env;
    return spec;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, so the result does not depend on the locale; all other bytes must
        // match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

constexpr std::string_view kShellNames[] = {"lumenweaver-core", "Lumenweaver"};

}  // namespace

fdn::Result<fs::path> rovoze_launcher_path(const platform::Environment& env) {
    auto home = platform::known_folder(platform::KnownFolder::UserProfile, env);
    if (!home) return fdn::fail("cannot locate the user home directory");
    return *home / ".rovoze" / "bin" / "rovoze";
}

// Gives the paths the manifest leads to without looking at the files; installed_pack_cli adds that
// check.
std::optional<PackCli> locate_pack_cli(const Installation& installation) {
    const PackSpec* team = manifest_pack(installation, kTeamPack);
    if (!team || !team->entry) return std::nullopt;
    auto folder = resolve_pack_dir(installation.resource_dir, installation.data_dir, kTeamPack);
    if (!folder) return std::nullopt;
    return PackCli{installation.node_path, *folder / *team->entry};
}

fdn::Result<RovozeCommand> node_rovoze_cli_command(const fs::path& node, const fs::path& script,
                                                   const fs::path& flow_dir, std::uint16_t flow_port,
                                                   const std::vector<std::string>& args) {
    std::optional<fs::path> root = script;
    // The bundle root is four levels above the script: "/b/packs/team/dist/cli.js" gives "/b". A
    // script at "/a/b/c" runs out after "/" and fails.
    for (int i = 0; i < 4 && root; ++i) root = parent_of(*root);
    if (!root) return fdn::fail("bundled Rovoze CLI has no bundle root");
    RovozeCommand command;
    command.program = node;
    // By default Node resolves links to their real paths. These two flags keep the paths as given,
    // in line with the bundle root, which is also derived from the script's path as written.
    command.args = {"--preserve-symlinks", "--preserve-symlinks-main", script.string()};
    // The caller's arguments come after the script, so Node hands them to the script and does not
    // read them as its own options.
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = {{"ROVOZE_BUNDLE_ROOT", root->string()},
                   {"ROVOZE_LWFLOW_ROOT", flow_dir.string()},
                   {"ROVOZE_LWFLOW_PORT", std::to_string(flow_port)}};
    return command;
}

fdn::Result<RovozeCommand> rovoze_cli_command(const Installation& installation, const platform::Environment& env,
                                              const std::vector<std::string>& args) {
    const fs::path launcher = TRY(rovoze_launcher_path(env));
    if (auto cli = installed_pack_cli(installation)) return installed_command(installation, *cli, args);
    if (regular_file(launcher)) return RovozeCommand{launcher, args, {}};
    // Nothing is checked for the bare name; a missing program shows up only when the run is
    // started.
    return RovozeCommand{"rovoze", args, {}};
}

fdn::json::Value cli_run_report_json(const CliRunReport& report) {
    fdn::json::OrderedObject o;
    o.set("ok", report.ok);
    o.set("exitCode", static_cast<std::int64_t>(report.exit_code));
    o.set("stdout", report.out);
    o.set("stderr", report.err);
    return fdn::json::Value(std::move(o));
}

// An error means that the run could not be started, fed or waited for. A program that ends with a
// nonzero code still gives a report, with ok false.
fdn::Result<CliRunReport> run_rovoze_cli(const Installation& installation, ServiceJobs& jobs, const platform::Environment& env,
                                         const CliRun& run) {
    const RovozeCommand command = TRY(rovoze_cli_command(installation, env, run.args));
    fdn::ProcessSpec spec = process_spec(command);
    if (run.home) spec.set_env.emplace_back("ROVOZE_WORKER_HOME", run.home->string());
    env.start_with(spec);
    // Without a secret the program reads end of file at once, so it cannot hang waiting for input.
    spec.stdin_from = run.stdin_secret ? fdn::Input::pipe : fdn::Input::null_device;
    spec.stdout_to = fdn::Output::capture();
    spec.stderr_to = fdn::Output::capture();
    spec.job_outlives_child = true;

    if (auto opened = open_service_jobs(jobs, env); !opened)
        return fdn::fail(fdn::Error::context("rovoze CLI unavailable", std::move(opened.error())));
    auto child = start_service_process(jobs, std::move(spec));
    // The spec has been moved away by now, so the failure text takes the program's name from
    // command.
    if (!child)
        return fdn::fail(std::string(kRovozeCliNotStartedPrefix) +
                             std::string(fdn::start_failure_cause(child.error(), command.program.string())),
                         0, std::string(kRovozeCliNotStartedCode));

    std::optional<fdn::Error> handing_over;
    if (run.stdin_secret) {
        // Stdin keeps the secret out of the argument list, which other processes can often read;
        // the newline ends the line for the reader.
        if (auto written = child->write_input(*run.stdin_secret + "\n"); !written)
            handing_over = fdn::Error::context("cannot hand the install code to rovoze onboard", written.error());
        // Closing the pipe gives the program its end of file. Left open, it could keep a program
        // that reads to the end waiting until the limit.
        child->close_input();
    }
    // Also when the secret could not be handed over: the program is left to end by itself, and the
    // collector is what waits for it.
    auto collecting = fdn::start_output_collector(std::move(*child), kOutputKept);
    if (handing_over) return fdn::fail(std::move(*handing_over));
    if (!collecting) return fdn::fail(fdn::Error::context("rovoze CLI did not finish", std::move(collecting.error())));

    const std::string subcommand = run.args.empty() ? std::string() : run.args.front();
    // The limit counts from here, after the start and the handing over of the secret.
    if (collecting->wait_for(run.limit) != std::future_status::ready) {
        if (run.on_left_running) {
            // A probe kept in a std::function, as EnrollmentGate keeps it, must be copyable. The
            // shared pointer makes it so and keeps the collector's result alive as long as the
            // probe.
            auto left = std::make_shared<std::remove_reference_t<decltype(*collecting)>>(std::move(*collecting));
            // A wait of zero seconds only polls: the probe is true while the run goes on and false
            // once its output is collected.
            run.on_left_running(
                [left] { return left->wait_for(std::chrono::seconds(0)) != std::future_status::ready; });
        }
        // The code lets a caller tell a run that is still going from one that failed.
        return fdn::fail("rovoze " + subcommand + " did not finish within " + std::to_string(run.limit.count()) +
                             "s; it keeps running in the background \u2014 check the log folder",
                         0, std::string(kRovozeCliTimedOutCode));
    }
    auto output = collecting->get();
    if (!output) return fdn::fail(fdn::Error::context("rovoze CLI did not finish", std::move(output.error())));
    // This form skips both the redaction and the cut at 1600 characters; only invalid UTF-8 is
    // replaced.
    if (run.whole_output)
        return CliRunReport{output->exit_code == 0, output->exit_code, fdn::utf8_lossy(output->out),
                            fdn::utf8_lossy(output->err)};
    // Redaction follows redact_secret and not stdin_secret, so a caller that wants the handed-over
    // code removed from the report sets both.
    return CliRunReport{output->exit_code == 0, output->exit_code, redact_install_code(output->out, run.redact_secret),
                        redact_install_code(output->err, run.redact_secret)};
}

fdn::Result<int> run_rovoze_cli_passthrough(const Installation& installation, const platform::Environment& env,
                                            const std::vector<std::string>& args) {
    // Checked before the program is looked for, so a pending update refuses the run even when the
    // installed files are all in place.
    if (auto pending = read_pending_marker(installation.data_dir, kTeamPack))
        return fdn::fail("Rovoze update to " + pending->version +
                         " is pending; finish the installed pack update before running its CLI");
    // There is no fallback to the launcher or the bare name here, unlike in rovoze_cli_command.
    auto cli = installed_pack_cli(installation);
    if (!cli) return fdn::fail("the installed Rovoze pack or bundled Node is unavailable");
    const RovozeCommand command = TRY(installed_command(installation, *cli, args));
    auto code = platform::run_in_foreground(command.program, command.args, env, command.env);
    if (!code) return fdn::fail(fdn::Error::context("cannot launch installed Rovoze", std::move(code.error())));
    return *code;
}

std::string redact_install_code(std::string_view bytes, const std::optional<std::string>& secret) {
    std::string text = fdn::utf8_lossy(bytes);
    // Redacting comes before the cut, since a secret lying across the cut would no longer match
    // and its first part would stay.
    if (secret) text = fdn::redact_secret(std::move(text), *secret);
    std::size_t at = 0;
    // Steps by whole UTF-8 sequences so the cut never splits a character: 1600 two-byte characters
    // keep 3200 bytes. The lossy decoding above is what makes the sequence lengths reliable.
    for (std::size_t chars = 0; at < text.size() && chars < kReportCharacters; ++chars)
        at += static_cast<std::size_t>(fdn::utf8_sequence_length(std::string_view(text).substr(at)));
    text.resize(at);
    return text;
}

std::string format_up_failure(const fdn::Error& error) {
    return fdn::Error::context("failed to run rovoze up", error).text;
}

// Prefers the running program when it bears a shell name, then the local application data folders,
// then the install prefix. None means that no candidate is a regular file.
std::optional<fs::path> find_shell_executable(const fs::path& running, const platform::Environment& env,
                                              const std::optional<fs::path>& install_prefix) {
    const std::string name = running.filename().string();
    // The running program's name may differ in case; the folder search below tries just the two
    // exact spellings.
    for (std::string_view shell : kShellNames)
        if (ascii_iequal(name, shell) && regular_file(running)) return running;
    std::vector<fs::path> folders;
    if (auto local = platform::known_folder(platform::KnownFolder::LocalApplicationData, env)) {
        folders.push_back(*local / "Lumenweaver");
        folders.push_back(*local / "Programs" / "Lumenweaver");
    }
    if (install_prefix) folders.push_back(*install_prefix / "Lumenweaver");
    // An earlier folder wins over a later one, and within a folder "lumenweaver-core" comes before
    // "Lumenweaver".
    for (const auto& folder : folders)
        for (std::string_view shell : kShellNames)
            if (regular_file(folder / shell)) return folder / shell;
    return std::nullopt;
}

std::optional<fs::path> find_shell_executable(const platform::Environment& env) {
    std::error_code ec;
    const fs::path running = fs::read_symlink("/proc/self/exe", ec);
    // The name that later updates keep, not the release this run comes from.
    return find_shell_executable(ec ? fs::path() : installed_program(running), env, fs::path(LW_INSTALL_PREFIX));
}

}  // namespace lwcore
