#pragma once
// The shell's link dispatcher as the places that start links see it (the activation loop, the
// navigation handlers of the windows that catch tray links, the command line and a second start):
// made once with the shell's services, before the start-up that knows how to act on a link hands its
// dispatch in, so that a window acts the same on a link whoever opened it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop_helpers/shell_tasks.hpp"

namespace lwcore {

// Acts on one lumenweaver: link (or any other activation text) and reports on its own; runs on the
// caller's thread.
using DeepLinkDispatch = std::function<void(const std::string& link)>;

class LinkDispatcher {
public:
    // The shell's start-up hands its dispatch in; until then a link reaches nothing.
    void set_dispatch(DeepLinkDispatch dispatch);
    // Runs the dispatch on the caller's thread; false when none has been handed in.
    bool dispatch(const std::string& link) const;

private:
    mutable std::mutex mutex_;
    DeepLinkDispatch dispatch_;
};

// Runs the dispatcher on the link on a worker of the blocking pool and returns at once, never waiting
// for it.
void spawn_activation(const ShellTasks& tasks, std::shared_ptr<const LinkDispatcher> links, std::string link);

}  // namespace lwcore
