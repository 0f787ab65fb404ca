#include "windows/window_works.hpp"

namespace lwcore {

namespace {
std::unexpected<fdn::Error> not_yet(std::string_view what) {
    return fdn::fail(std::string(what) + " is not available yet in this build", 0,
                     std::string(kDesktopWindowsNotAvailableCode));
}
}  // namespace

WorkResult list_workbench_windows(WindowHost&, const BridgeState&, const BridgeCaller&) {
    return not_yet("listing workbench windows");
}
WorkResult focus_workbench_window(WindowHost&, const BridgeState&, const BridgeCaller&,
                                  const std::optional<fdn::json::Value>&) {
    return not_yet("focusing workbench windows");
}
WorkResult read_setup_state(const std::filesystem::path&, const BridgeCaller&) {
    return not_yet("the desktop setup state");
}
WorkResult write_setup_state(const std::filesystem::path&, const BridgeCaller&, const std::optional<fdn::json::Value>&) {
    return not_yet("the desktop setup state");
}
WorkResult toggle_devtools(WindowHost&, const BridgeCaller&) { return not_yet("the workbench web inspector"); }
WorkResult permission_status_report() { return not_yet("the desktop permission report"); }
WorkResult restart_workbench_backend(Desktop&, const SupervisorContext&, const BridgeCaller&) {
    return not_yet("restarting workbench backends");
}
WorkResult open_pack_destination(Desktop&, const SupervisorContext&, BridgeState&, const std::string&,
                                 const std::optional<std::string>&) {
    return not_yet("opening pack windows");
}

}  // namespace lwcore
