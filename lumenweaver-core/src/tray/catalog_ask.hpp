#pragma once
// A catalog ask that an outside program left for the tray: the Rovoze Cloud published a model catalog
// revision that needs a newer shell or a provider's command-line tool on this device. The prompt
// explains it to the user in one dialog.
#include <optional>
#include <string>
#include <string_view>

#include "desktop_helpers/shell_tasks.hpp"
#include "sharing/sharing_state.hpp"
#include "updater/updater.hpp"

namespace lwcore {

enum class CatalogAskAction { SelfUpdate, InstallProviderCli };

// "SelfUpdate" or "InstallProviderCli": the text of the action in the ask's key and in the log.
std::string_view catalog_ask_action_name(CatalogAskAction action);

struct CatalogAsk {
    CatalogAskAction action = CatalogAskAction::SelfUpdate;
    // Cleaned ids (sanitize_tray_pending_id); none when the record had none usable.
    std::optional<std::string> revision_id;
    std::optional<std::string> provider_id;
};

// Acts on one ask and reports nothing back; blocks, so it runs on a worker of its own. Logs "Rovoze
// catalog ask: <action> for revision <revisionId, or unknown>". A provider ask first opens (or brings
// forward) the Sharing window, where the tool is installed, and waits for that open to end; a
// self-update ask runs a silent update check (which may download a newer release before it returns)
// and words the dialog by the status the check ended with. Then the dialog "Lumenweaver update
// needed" is posted, not waited for.
void prompt_catalog_update(const ShellTasks& app, const std::shared_ptr<SharingState>& sharing, UpdaterManager& updater,
                           const CatalogAsk& ask);

}  // namespace lwcore
