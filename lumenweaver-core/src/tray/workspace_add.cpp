/*
 * Adds a workspace folder the user picks, first through the gateway and, if that fails, through
 * the Rovoze command-line program. post_workspace_add runs in two parts. The interactive part
 * holds the shared in-progress flag while it marks the intent, opens the Sharing window and shows
 * the picker; the slow part runs after the flag is released. The order matters: marking comes
 * before any window, and the flag is free before the gateway is called.
 */
#include "tray/workspace_add.hpp"

#include <atomic>
#include <system_error>

#include "foundation/fs.hpp"
#include "foundation/utf8.hpp"
#include "sharing/rovoze_cli.hpp"
#include "sharing/sharing_window.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/workspace_picker.hpp"
#include "tray/tray_files.hpp"
#include "tray/tray_intents.hpp"

namespace lwcore {

namespace {

constexpr std::size_t kCliOutputKept = 800;
constexpr std::size_t kCliErrorKept = 400;

// Clears the flag when the interactive part ends, however it ends.
class InProgressRelease {
public:
    explicit InProgressRelease(std::atomic<bool>& flag) : flag_(&flag) {}
    ~InProgressRelease() { release(); }
    InProgressRelease(const InProgressRelease&) = delete;
    InProgressRelease& operator=(const InProgressRelease&) = delete;
    // Dropping the pointer makes a second release do nothing, so the destructor cannot clear a
    // flag that another add has taken since.
    void release() {
        if (flag_) flag_->store(false);
        flag_ = nullptr;
    }

private:
    std::atomic<bool>* flag_;
};

}  // namespace

fdn::Result<void> mark_workspace_intent_shown(const platform::Environment& env) {
    auto record = read_tray_pending_record(env);
    // Having nothing to mark is success and leaves the file untouched, also when another kind of
    // record has meanwhile replaced the intent.
    if (!record || !record->is_ordered_object()) return {};
    const fdn::json::Value* action = record->find("action");
    if (!action || !action->is_string() || action->as_string() != "add-workspace") return {};
    if (const fdn::json::Value* shown = record->find("shown"); shown && shown->is_bool() && shown->as_bool()) return {};
    record->set("shown", true);
    const std::filesystem::path path = tray_pending_path(env);
    // The writer's permission bits stay as they were.
    fdn::ReplaceOptions options;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec) options.mode = static_cast<unsigned>(status.permissions() & std::filesystem::perms::mask);
    if (auto replaced = fdn::replace_file(path.string(), fdn::json::to_compact(*record), options); !replaced)
        return fdn::fail(replaced.error().error(path.string()));
    return {};
}

fdn::Result<fdn::json::Value> cli_workspace_add(const Installation& installation, ServiceJobs& jobs,
                                                const platform::Environment& env, const std::string& folder) {
    CliRun run;
    run.args = {"workspace", "add", "--root", folder, "--source", "tray-picker"};
    const CliRunReport report = TRY(run_rovoze_cli(installation, jobs, env, run));
    std::string out = fdn::utf8_prefix(report.out, kCliOutputKept);
    // The error carries the start of the error output followed by the start of the standard
    // output, each cut to its own limit, so a long log cannot swell the message.
    if (report.exit_code != 0)
        return fdn::fail("rovoze workspace add failed: " + fdn::utf8_prefix(report.err, kCliErrorKept) + out);
    return fdn::json::Value::ordered_object()
        .set("ok", true)
        .set("root", folder)
        .set("via", "rovoze-cli")
        .set("stdout", std::move(out));
}

fdn::Result<fdn::json::Value> post_workspace_add(const ShellTasks& app, TrayAgentState& tray,
                                                 const std::shared_ptr<SharingState>& sharing,
                                                 const Installation& installation) {
    const platform::Environment& env = sharing->env();
    // Being busy is an ordinary answer, not an error. The guard is built only after this test;
    // built earlier, a refused call would clear the flag of the add that is running.
    if (tray.workspace_add_in_progress.exchange(true))
        return fdn::json::Value::ordered_object().set("ok", false).set("busy", true);
    InProgressRelease interactive(tray.workspace_add_in_progress);
    // The record is marked before anything is shown, so the poller's next pass starts no second add;
    // a record that cannot be rewritten is only asked again.
    (void)mark_workspace_intent_shown(env);
    // A failure returns from here, and the guard's destructor frees the flag.
    TRY(open_sharing_window(app, sharing, SharingOpenMode::Normal));
    const std::optional<std::string> folder = pick_workspace_folder(app.dialogs);
    // The gateway and the program may take long: a further add may show its picker meanwhile.
    interactive.release();
    // The intent was marked before the picker opened, so a cancelled add is not offered again by
    // the poller.
    if (!folder) return fdn::json::Value::ordered_object().set("canceled", true).set("ok", false);

    const fdn::json::Value body = fdn::json::Value::ordered_object().set("root", *folder).set("source", "tray-picker");
    // Any gateway error, not just an unreachable gateway, leads to the attempt with the program.
    auto added = gateway_request(env, "POST", "/api/local/workspaces/add", body);
    if (added) return added;
    auto by_program = cli_workspace_add(installation, *tray.jobs, env, *folder);
    if (by_program) return by_program;
    // Reached only when both ways failed; the answer keeps both errors, so the gateway's reason is
    // not lost behind the program's.
    return fdn::fail(fdn::Error::stacked(std::move(added.error()), by_program.error()));
}

}  // namespace lwcore
