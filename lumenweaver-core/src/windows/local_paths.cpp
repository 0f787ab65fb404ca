// Files and folders of the user's disk opened or revealed for the shell's pages and the tray, and the
// folder a workbench page switches to. The local Rovoze gateway is asked first; when it cannot be
// used the shell opens the path itself through the desktop, which never runs a file.
#include <filesystem>
#include <system_error>

#include "sharing/sharing_works.hpp"
#include "sharing/workspace_picker.hpp"
#include "windows/window_works.hpp"
#include "windows/workspace_path.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

json::Value cancelled_pick() { return json::Value::ordered_object().set("canceled", true).set("ok", false); }

WorkResult open_chosen(const ShellTasks& app, const platform::Environment& env, const std::optional<std::string>& chosen) {
    if (!chosen) return cancelled_pick();
    return open_or_reveal_local_path(app, env, *chosen, false);
}

}  // namespace

WorkResult open_or_reveal_local_path(const ShellTasks& app, const platform::Environment& env, const std::string& path, bool reveal) {
    const json::Value request = json::Value::ordered_object().set("path", path).set("reveal", reveal);
    // Whatever the gateway answers is the answer; only a failure to get one brings the local way, and
    // its reason is not carried on.
    if (auto opened = gateway_request(env, "POST", "/api/local/fs/open", request)) return opened;

    if (path.empty() || path.front() != '/') return fdn::fail("path must be absolute");
    std::error_code ec;
    // A NUL would cut the name the system sees short: such a text names no file.
    const auto status = path.find('\0') == std::string::npos ? std::filesystem::status(path, ec)
                                                               : std::filesystem::file_status(std::filesystem::file_type::not_found);
    if (ec || !std::filesystem::exists(status)) return fdn::fail("path not found");
    const bool directory = std::filesystem::is_directory(status);

    auto started = call_on_loop<void>(app.loop, [&opener = app.opener, &path, reveal]() -> fdn::Result<void> {
        return opener.open_path(path, reveal);
    });
    if (!started) return fdn::fail(fdn::Error::context(reveal ? "explorer failed" : "start failed", started.error()));
    return json::Value::ordered_object()
        .set("ok", true)
        .set("path", path)
        .set("kind", directory ? "directory" : "file")
        .set("reveal", reveal);
}

WorkResult open_picked_file(const ShellTasks& app, const platform::Environment& env) {
    auto chosen = app.dialogs.pick({.title = "Open file", .directory = false, .multiple = false, .start_folder = {}, .filters = {}});
    return open_chosen(app, env, chosen && !chosen->empty() ? std::optional<std::string>(chosen->front()) : std::nullopt);
}

WorkResult open_picked_folder(const ShellTasks& app, const platform::Environment& env) {
    return open_chosen(app, env, pick_workspace_folder(app.dialogs));
}

WorkResult open_workspace_window(const BridgeCaller& caller, const std::optional<json::Value>& payload) {
    std::string given;
    if (payload && (payload->is_object() || payload->is_ordered_object()))
        if (const std::string* dir = json::string_member(*payload, "dirPath")) given = *dir;
    const std::string folder = TRY(normalize_workspace_path(given));
    if (!folder.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec) || ec) return fdn::fail("Directory not found: " + folder);
    }
    return json::Value::ordered_object()
        .set("ok", true)
        .set("reused", true)
        .set("switchInPlace", true)
        .set("singleWindow", true)
        .set("dirPath", folder)
        .set("windowId", caller.label)
        .set("port", caller.registration.port);
}

}  // namespace lwcore
