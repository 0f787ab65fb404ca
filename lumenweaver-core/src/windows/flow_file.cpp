#include "windows/flow_file.hpp"

#include <utility>

namespace lwcore {

void spawn_open_flow_file(const AppHandle& app, std::string path) {
    (void)start_blocking_task(app, [log = app.log, path = std::move(path)] {
        if (log) log("open .zuzod failed: opening " + path + " in the Build workbench is not available yet in this build");
    });
}

}  // namespace lwcore
