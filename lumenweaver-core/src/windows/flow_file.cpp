/*
 * Opens flow files and folders in workbench windows. A flow file is checked, gets a workspace
 * folder named after it, and is then handed over in one of two ways: as a menu action to a Build
 * window that is already open, or as a page address once open_destination has brought Build up.
 * The folder command makes a similar split, using the window that find_workbench_window picks.
 * Both wait for the loop thread, so they belong on a worker thread; spawn_open_flow_file arranges
 * that for flow files.
 */
#include "windows/flow_file.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "desktop_helpers/window_helpers.hpp"
#include "foundation/http_server.hpp"
#include "foundation/url.hpp"
#include "session_broker/shell_activation.hpp"
#include "shell_log/shell_log.hpp"
#include "windows/pickers.hpp"
#include "windows/window_works.hpp"

namespace lwcore {

namespace json = fdn::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFlowPathLimit = 4096;

// The label of the first registered Build window, when its window is still open (loop thread).
std::optional<std::string> open_build_window(const WindowHost& app, const BridgeState& bridge) {
    std::optional<std::string> label;
    {
        // Released before has_window is asked, so the registry is not locked during a desktop
        // call.
        std::lock_guard lock(bridge.mutex);
        for (const auto& [l, registration] : bridge.registrations) {
            if (registration.kind != "build") continue;
            label = l;
            break;
        }
    }
    if (label && !app.has_window(*label)) return std::nullopt;
    return label;
}

// The workspace folder of the file, created with .lw-code/workflows inside.
fdn::Result<std::string> prepare_flow_workspace(const platform::Environment& env, const fs::path& file) {
    const auto home = absolute_home_folder(env);
    if (!home) return fdn::fail("cannot resolve the home directory");
    const fs::path folder = fs::path(*home) / "Documents" / "LWAgentApps" / "_zuzod" / flow_workspace_name(file.filename().string());
    std::error_code ec;
    // Makes the parents too, and folders that already exist are no error, so opening the same file
    // again reuses its workspace.
    fs::create_directories(folder / ".lw-code" / "workflows", ec);
    if (ec) return fdn::fail("Could not prepare a workspace for the flow: " + ec.message());
    return folder.string();
}

fdn::Result<void> open_flow_file(const ShellTasks& handle, const DestinationServices& services, const std::string& path) {
    WindowHost& app = handle.windows;
    // File system calls stop at a NUL byte, so a path with one could pass the ending test below
    // and then name a different file.
    if (path.size() > kFlowPathLimit || path.find('\0') != std::string::npos) return fdn::fail("flow path is invalid");
    if (!path.starts_with('/') || !is_zuzod_path_arg(path)) return fdn::fail("only an absolute .zuzod file can be opened");
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return fdn::fail("flow file not found: " + path);
    if (!fs::is_regular_file(status)) return fdn::fail("a .zuzod must be a file");
    // Links are resolved, so the workspace is named after the real file: a link to plan.zuzod gets
    // the folder "plan". If resolving fails, the path is used as given.
    fs::path file = fs::canonical(path, ec);
    if (ec) file = path;
    const std::string dir = TRY(prepare_flow_workspace(services.env, file));
    const std::string zuzod = file.string();

    const auto& packs = services.supervisor->installation->manifest.packs;
    const bool has_build = std::any_of(packs.begin(), packs.end(), [](const PackSpec& p) { return p.id == "build" && p.launchable(); });
    if (!has_build) return fdn::fail("Build (LW Code) is not part of this installation");

    const auto window = TRY(call_on_loop<std::optional<std::string>>(
        handle.loop, [&app, &services]() -> fdn::Result<std::optional<std::string>> { return open_build_window(app, *services.bridge); }));
    if (window) {
        (void)call_on_loop<void>(handle.loop, [&app, &controls = handle.controls, &window]() -> fdn::Result<void> {
            focus_window(app, controls, *window);
            return {};
        });
        // An event, unlike a navigation, leaves the loaded page in place; it carries both the file
        // and the workspace prepared for it.
        const json::Value action =
            json::Value::ordered_object().set("action", "open-zuzod").set("zuzodPath", zuzod).set("dirPath", dir);
        TRY_CTX(emit_menu_action(handle, *window, action), "cannot reach the Build window");
        return {};
    }

    const json::Value opened = TRY(open_destination(handle, services, "build", dir, true));
    const json::Value* port = opened.find("port");
    // The port comes back as a JSON number; the range test keeps the cast to 16 bits from cutting
    // it short.
    if (!port || !port->is_u64() || port->as_u64() > 65535) return fdn::fail("Build did not report its port");
    const auto build_port = static_cast<std::uint16_t>(port->as_u64());
    const std::string url = zuzod_flow_url(build_port, zuzod);
    return call_on_loop<void>(handle.loop, [&app, &url, label = build_window_label(build_port)]() -> fdn::Result<void> {
        // A window closed since it was opened counts as done, not as a failure.
        if (!app.has_window(label)) return {};
        if (auto parsed = fdn::parse_url(url); !parsed) return fdn::fail(fdn::Error::context("bad url", parsed.error()));
        TRY_CTX(app.navigate(label, url), "cannot open the flow");
        return {};
    });
}

}  // namespace

// Only the last extension is dropped, and other characters are replaced byte by byte. "My flow
// (v2).zuzod" has the stem "My flow (v2)", which becomes "My_flow_v2_" and, with the outer "_"
// trimmed, "My_flow_v2".
std::string flow_workspace_name(std::string_view file_name) {
    const std::string stem = fs::path(std::string(file_name)).stem().string();
    std::string name;
    for (char c : stem) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        const char out = kept ? c : '_';
        // Every byte of a character beyond ASCII becomes "_", and runs of "_" become one.
        if (out == '_' && !name.empty() && name.back() == '_') continue;
        name += out;
    }
    const auto first = name.find_first_not_of('_');
    // Reached when the name is empty or only "_", as with a stem wholly outside ASCII.
    if (first == std::string::npos) return "Flow";
    return name.substr(first, name.find_last_not_of('_') - first + 1);
}

std::string zuzod_flow_url(std::uint16_t port, std::string_view path) {
    // Encoded so that "&" or "#" in the path stays part of the one value.
    return "http://127.0.0.1:" + std::to_string(port) + "/?zuzod=" + fdn::http::form_encode(path);
}

// The task holds its own copies of the services and the path, since it can outlive this call. No
// result goes back to the caller, so a failure is reported through the log and a dialog.
void spawn_open_flow_file(const ShellTasks& app, const DestinationServices& services, std::string path) {
    (void)start_blocking_task(app, [app, services, path = std::move(path)] {
        auto opened = open_flow_file(app, services, path);
        if (opened) return;
        append_core_log("open .zuzod failed: " + opened.error().message());
        show_message_dialog(app, "Open Flow failed", opened.error().message());
    });
}

void open_folder_from_menu(const ShellTasks& handle, const DestinationServices& services) {
    WindowHost& app = handle.windows;
    // The result has two levels: the outer one fails when the task could not run, the inner one is
    // empty when no workbench window is open.
    auto window = call_on_loop<std::optional<std::string>>(handle.loop, [&app, &services]() -> fdn::Result<std::optional<std::string>> {
        return find_workbench_window(app, *services.bridge);
    });
    if (!window) return;  // the loop has ended: the shell is stopping
    std::string workspace;
    if (*window)
        if (auto registration = workbench_registration(*services.bridge, **window)) workspace = registration->workspace_folder;
    auto chosen = handle.dialogs.pick({.title = "Open Folder",
                                      .directory = true,
                                      .multiple = false,
                                      .start_folder = picker_start_folder(std::nullopt, workspace, services.env),
                                      .filters = {}});
    // A failed dialog and an empty choice both end the command without a message.
    if (!chosen || chosen->empty()) return;
    const std::string folder = chosen->front();
    // With no workbench open, the folder goes to a Build window through open_destination, which
    // records it if it creates that window.
    if (!*window) {
        if (auto opened = open_destination(handle, services, "build", folder, true); !opened)
            show_message_dialog(handle, "Open Folder failed", opened.error().message());
        return;
    }
    (void)call_on_loop<void>(handle.loop, [&app, &controls = handle.controls, label = **window]() -> fdn::Result<void> {
        // The window was looked up before the dialog opened. emit_menu_action checks for it again,
        // so one closed in the meantime receives nothing.
        focus_window(app, controls, label);
        return {};
    });
    (void)emit_menu_action(handle, **window, json::Value::ordered_object().set("action", "open-workspace").set("dirPath", folder));
}

}  // namespace lwcore
