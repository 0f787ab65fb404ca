#pragma once
// The two user actions that end in a workbench window showing a folder: a workflow file (.zuzod)
// opened in the Build workbench inside a workspace folder derived from its name, and the menu's Open
// Folder (window_works.hpp). Both run on the blocking pool and report their own failures.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop_helpers/shell_tasks.hpp"
#include "windows/destination.hpp"

namespace lwcore {

// Starts the opening on a worker of the blocking pool and returns at once. The file is checked (an
// absolute .zuzod naming a regular file), its folder <home>/Documents/LWAgentApps/_zuzod/<name>
// prepared with .lw-code/workflows, and then an open Build window is sent {"action": "open-zuzod",
// "zuzodPath", "dirPath"}, or Build is opened on the folder and its window navigated to the file's
// flow address. A failure is logged ("open .zuzod failed: <text>") and shown in the dialog "Open Flow
// failed"; what was prepared or opened stays.
void spawn_open_flow_file(const ShellTasks& app, const DestinationServices& services, std::string path);

// The workspace folder name of a workflow file: its stem with every character but ASCII letters,
// digits, "-" and "_" made "_", runs of "_" made one, and "_" cut from both ends; "Flow" when nothing
// is left.
std::string flow_workspace_name(std::string_view file_name);

// "http://127.0.0.1:<port>/?zuzod=" and the path form-encoded (a blank as "+", "/" as "%2F").
std::string zuzod_flow_url(std::uint16_t port, std::string_view path);

}  // namespace lwcore
