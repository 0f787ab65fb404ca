#pragma once
// A catalog ask that an outside program left for the tray: the Rovoze Cloud published a model catalog
// revision that needs a newer shell or a provider's command-line tool on this device.
#include <optional>
#include <string>
#include <string_view>

#include "desktop_helpers/app_handle.hpp"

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

// Acts on one ask; runs on a worker and reports nothing back. For now it only writes the shell log
// line "Rovoze catalog ask: <action> for revision <revisionId, or unknown>": the update check and the
// provider's tool are not offered from here yet.
void handle_catalog_ask(const AppHandle& app, const CatalogAsk& ask);

}  // namespace lwcore
