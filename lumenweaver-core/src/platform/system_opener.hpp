#pragma once
// Handing URLs and paths to the system: its handler for a URL, the default application of a path,
// the file manager for revealing one.
//
// Threads: open_url() may wait for the system's opener for a few seconds: call it off the loop thread.
// open_path() runs on the loop thread.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "platform/environment.hpp"

namespace lwcore {

class SystemOpener {
public:
    // The system's handler for a URL, or the default application of a path (never executes a file);
    // reveal opens the folder that holds the path. A URL counts as opened once the system's opener
    // has taken it; its failure to find or start a handler is the failure.
    virtual fdn::Result<void> open_url(std::string_view url) = 0;
    virtual fdn::Result<void> open_path(std::string_view path, bool reveal) = 0;

protected:
    ~SystemOpener() = default;
};

// Opening a path must never run it: refuses regular files that carry an execute bit and desktop
// entry files ("refusing to open an executable file: {}").
fdn::Result<void> check_openable_without_running(std::string_view path);

// Starts `program args...` detached (no shell) with the environment `env` (the shell's, handed down),
// and reaps it on a helper thread.
fdn::Result<void> spawn_detached(const std::vector<std::string>& argv, const platform::Environment& env);
// The same with the environment as NAME=value entries (the desktop's content carries the shell's).
fdn::Result<void> spawn_detached(const std::vector<std::string>& argv, std::vector<std::string> environment);

}  // namespace lwcore
