#include "tray/catalog_ask.hpp"

namespace lwcore {

std::string_view catalog_ask_action_name(CatalogAskAction action) {
    return action == CatalogAskAction::InstallProviderCli ? "InstallProviderCli" : "SelfUpdate";
}

void handle_catalog_ask(const AppHandle& app, const CatalogAsk& ask) {
    if (!app.log) return;
    app.log("Rovoze catalog ask: " + std::string(catalog_ask_action_name(ask.action)) + " for revision " +
            ask.revision_id.value_or("unknown"));
}

}  // namespace lwcore
