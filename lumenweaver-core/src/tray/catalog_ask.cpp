/*
 * Turns one catalog ask into a log line, one preparatory step and one message dialog. The action
 * picks the step: opening the Sharing window, or running an update check whose resulting JSON
 * document supplies the status that words the dialog's ending. Both branches only build the text
 * and then meet at a single dialog call, so the user is told something whichever way the step
 * went.
 */
#include "tray/catalog_ask.hpp"

#include "desktop_helpers/window_helpers.hpp"
#include "sharing/sharing_window.hpp"

namespace lwcore {

namespace {

namespace json = fdn::json;

// The ending of a self-update prompt for the status the check ended with; a status the user cannot
// act on, or none, sends them to the menu's own check.
std::string_view self_update_ending(const std::optional<std::string>& status) {
    // An empty optional equals no string, so a missing status falls through every comparison to
    // the last text.
    if (status == "checking" || status == "available" || status == "downloading")
        return "A Lumenweaver update is being downloaded.";
    if (status == "downloaded")
        return "A Lumenweaver update has been downloaded and will be installed when Lumenweaver restarts.";
    if (status == "not-available")
        return "No newer Lumenweaver release is available yet. Workers on this device stay on the current catalog "
               "until one is; please report this to support.";
    return "Lumenweaver could not check for an update automatically. Use \"Check for Updates…\" from the menu, "
           "or report this to support.";
}

// An absent `status` and one that is not a string both give none, so a malformed document is
// worded like a check that did not work.
std::optional<std::string> status_of(const json::Value& document) {
    const json::Value* status = document.find("status");
    if (!status || !status->is_string()) return std::nullopt;
    return status->as_string();
}

}  // namespace

std::string_view catalog_ask_action_name(CatalogAskAction action) {
    return action == CatalogAskAction::InstallProviderCli ? "InstallProviderCli" : "SelfUpdate";
}

void prompt_catalog_update(const ShellTasks& app, const std::shared_ptr<SharingState>& sharing, UpdaterManager& updater,
                           const CatalogAsk& ask) {
    // Logged before the step below, which may block for long, so the ask is on record even while
    // that step is still running.
    app.write_log("Rovoze catalog ask: " + std::string(catalog_ask_action_name(ask.action)) + " for revision " +
                  ask.revision_id.value_or("unknown"));
    const std::string catalog = "Rovoze Cloud published model catalog " + ask.revision_id.value_or("a newer revision");
    std::string text;
    if (ask.action == CatalogAskAction::InstallProviderCli) {
        // The dialog points at the Sharing window: it is there before the dialog is.
        report_sharing_open_failure(app, sharing, SharingOpenMode::Normal);
        text = catalog + ". It needs the " + ask.provider_id.value_or("a provider") +
               " command-line tool on this device.\n\nOpen Rovoze Sharing to install it.";
    } else {
        // The check has to finish before the text is built, as its final status selects the
        // ending: "downloaded", for example, promises an install at the next restart.
        const json::Value document = run_update_check(app, updater, false);
        text = catalog + ", which this version of Lumenweaver cannot use yet.\n\n" +
               std::string(self_update_ending(status_of(document)));
    }
    // Reached even if the Sharing window did not open, since that call's outcome is not consulted
    // here.
    show_message_dialog(app, "Lumenweaver update needed", std::move(text));
}

}  // namespace lwcore
