/*
 * Keeps one replaceable dispatch function behind a mutex and runs it on links, on the caller's
 * thread or on a pool worker.
 */
#include "desktop_helpers/link_dispatcher.hpp"

namespace lwcore {

void LinkDispatcher::set_dispatch(DeepLinkDispatch dispatch) {
    std::lock_guard lock(mutex_);
    dispatch_ = std::move(dispatch);
}

bool LinkDispatcher::dispatch(const std::string& link) const {
    DeepLinkDispatch dispatch;
    {
        std::lock_guard lock(mutex_);
        // The copy keeps the function alive for this call even if set_dispatch replaces it
        // meanwhile.
        dispatch = dispatch_;
    }
    // Called unlocked: the dispatch may take long and may start other links.
    if (!dispatch) return false;
    dispatch(link);
    return true;
}

void spawn_activation(const ShellTasks& tasks, std::shared_ptr<const LinkDispatcher> links, std::string link) {
    if (!links) return;
    (void)start_blocking_task(tasks, [links = std::move(links), link = std::move(link)] { (void)links->dispatch(link); });
}

}  // namespace lwcore
