#pragma once
// The windows of this shell that show a pack, as the shell's services own them for the commands that
// open and follow pack windows.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace lwcore {

struct PackWindows {
    std::mutex mutex;
    // Pairs of window label and pack id.
    std::vector<std::pair<std::string, std::string>> windows;
};

}  // namespace lwcore
