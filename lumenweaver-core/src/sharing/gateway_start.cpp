// The local gateway started for the account that owns the worker home, and its ownership receipt set
// aside when it describes nothing real any more.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <variant>

#include "foundation/text.hpp"
#include "shell_log/shell_log.hpp"
#include "sharing/rovoze_cli.hpp"
#include "sharing/sharing_helpers.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_session.hpp"
#include "supervisor/health_probe.hpp"
#include "supervisor/worker_home.hpp"

namespace lwcore {

namespace fs = std::filesystem;

namespace {

// The desktop's verified sign-in must be the account the worker home belongs to: the status is read
// afresh from the broker each time.
fdn::Result<bool> desktop_owns_worker_home(const SessionBrokerHandle* broker, const fdn::json::Value& session) {
    const fdn::json::Value status = TRY(session_broker_status_or_down(broker));
    return probe_signed_in(session, status);
}

}  // namespace

// Checks the owner, runs `up`, checks the owner again, and only then logs and opens the panel. A
// nonzero exit of `up` is not a failure here: it comes back as a report whose ok is false. Errors
// are kept for a wrong account, an unreadable session and a run that could not start or finish.
SharingResult start_gateway_for_account(const Installation& installation, ServiceJobs& jobs, const platform::Environment& env,
                                        const SessionBrokerHandle* broker, const GatewayStartWindows& windows) {
    const fdn::json::Value session = TRY(load_worker_session(env));
    // The session is loaded once and both checks compare against it, so a change between them can
    // only come from the desktop's status.
    if (!TRY(desktop_owns_worker_home(broker, session)))
        return fdn::fail("Sign in to the Desktop account bound to this device before starting its gateway; account "
                         "transfer requires separately authorized device release and enrollment");
    const std::string home = json_str_field(session, "_trayResolvedHome");

    CliRun run{.args = {"up"}};
    // An empty home leaves run.home unset; run_rovoze_cli then adds no ROVOZE_WORKER_HOME, and the
    // log line below says "cli-default".
    if (!home.empty()) run.home = fs::path(home);
    const CliRunReport report = TRY(run_rovoze_cli(installation, jobs, env, run));

    // The account may have changed while `up` ran; the gateway it started is left running.
    if (!TRY(desktop_owns_worker_home(broker, session)))
        return fdn::fail("Desktop account changed while the gateway was starting; inspect the device authorization "
                         "before continuing");
    append_core_log(std::string("local Rovoze gateway start requested: ok=") + (report.ok ? "true" : "false") +
                    " home=" + (home.empty() ? std::string("cli-default") : home));
    // Both callbacks are tested for being set before the first is called, so a caller without
    // windows can leave them out. The panel opens only after a successful `up` and while the setup
    // view is on the packaged page.
    if (report.ok && windows.setup_view_on_packaged_page && windows.open_sharing_panel &&
        windows.setup_view_on_packaged_page())
        windows.open_sharing_panel();
    return cli_run_report_json(report);
}

// Sets the receipt aside by renaming it, so its content is kept. Every refusal comes before the
// rename, and a refused call leaves the receipt where it was.
SharingResult discard_gateway_receipt(const platform::Environment& env, bool confirm) {
    if (!confirm) return fdn::fail("confirm=true required");
    const fs::path receipt = TRY(gateway_receipt_path(env));
    const std::uint16_t port = gateway_port(env);
    if (probe_local_port(port))
        return fdn::fail("a Rovoze gateway is serving its port; its ownership receipt is not stale and is kept");
    const ReceiptReading reading = read_gateway_ownership_receipt(receipt);
    if (std::holds_alternative<ReceiptAbsent>(reading))
        return fdn::fail("there is no Rovoze gateway ownership receipt to set aside");
    // Only a receipt that names a usable worker home is kept here. A reading that is neither
    // absent nor a started-from home falls through and is set aside too.
    if (const auto* started = std::get_if<ReceiptStartedFrom>(&reading)) {
        if (usable_worker_home(started->home, "Rovoze gateway startedFrom").usable)
            return fdn::fail("the Rovoze gateway ownership receipt names the usable worker home " +
                             display_text(started->home) + "; it is kept");
    }
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone is still found and can be
    // moved; stat would fail on it.
    if (::lstat(receipt.c_str(), &st) != 0)
        return fdn::fail("cannot inspect Rovoze gateway ownership receipt before setting it aside: " +
                         fdn::errno_text(errno));
    // rename would move a folder just as readily, so this test is what limits the move to files
    // and links.
    if (S_ISDIR(st.st_mode)) return fdn::fail("Rovoze gateway ownership receipt is not a file or link; it is kept");

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
    const long long seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    const std::string name = receipt.has_filename() ? receipt.filename().string() : std::string("up.json");
    // At 1700000000 seconds "up.json" becomes "up.json.stale-1700000000". Staying in the same
    // folder matters, because rename cannot move between file systems.
    const fs::path moved = receipt.parent_path() / (name + ".stale-" + std::to_string(seconds));
    // rename(2) moves a link itself, never its target.
    if (std::rename(receipt.c_str(), moved.c_str()) != 0)
        return fdn::fail("cannot set the Rovoze gateway ownership receipt aside (" + display_text(receipt) + " -> " +
                         display_text(moved) + "): " + fdn::errno_text(errno));
    append_core_log("stale Rovoze gateway ownership receipt set aside by the user: " + display_text(receipt) + " -> " +
                    display_text(moved) + " (no gateway on :" + std::to_string(port) + "; no worker home selected)");
    return fdn::json::Value::ordered_object()
        .set("ok", true)
        .set("receipt", display_text(receipt))
        .set("movedTo", display_text(moved));
}

}  // namespace lwcore
