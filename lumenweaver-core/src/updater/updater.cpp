#include "updater/updater.hpp"

#include <string>

namespace lwcore {

namespace {
std::unexpected<fdn::Error> not_yet() {
    return fdn::fail("the shell's self-update is not available yet in this build", 0, std::string(kUpdaterNotAvailableCode));
}
}  // namespace

bool is_updater_operation(std::string_view operation) {
    return operation == "check" || operation == "download" || operation == "install" ||
           operation == "download_and_install";
}

fdn::Result<std::string> run_updater_operation(std::string_view operation, std::string_view) {
    if (!is_updater_operation(operation)) return fdn::fail("the updater has no operation " + std::string(operation));
    return not_yet();
}

fdn::Result<fdn::json::Value> update_status_json() { return not_yet(); }

fdn::Result<fdn::json::Value> install_downloaded_update() { return not_yet(); }

fdn::Result<fdn::json::Value> run_update_check(bool) { return not_yet(); }

void run_update_check(const AppHandle& app, bool interactive) {
    if (app.log) app.log(std::string(interactive ? "" : "background ") + "update check: " + not_yet().error().text);
}

}  // namespace lwcore
