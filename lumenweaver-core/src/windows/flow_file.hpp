#pragma once
// Opening a workflow file (.zuzod) in the Flow workbench, as a start or a second start asks for it.
#include <string>

#include "desktop_helpers/app_handle.hpp"

namespace lwcore {

// Starts the opening on a worker of the blocking pool and returns at once; that work reports its own
// failure. Not in this build yet: the work writes the shell log line "open .zuzod failed: opening
// {path} in the Build workbench is not available yet in this build".
void spawn_open_flow_file(const AppHandle& app, std::string path);

}  // namespace lwcore
