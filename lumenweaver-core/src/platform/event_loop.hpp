#pragma once
// The desktop's event loop: running it, posting work to it, asking it to end, and the run events
// that tell the shell where the loop stands.
//
// Threads: run() owns the calling thread as the event loop; post(), exit(), on_loop_thread() and
// work() may be called from any thread.
#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop_types.hpp"
#include "platform/desktop_work.hpp"

namespace lwcore {

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    // Exit requested: absent when the last window was closed, present for an explicit exit.
    std::optional<int> exit_code;
    // Exit requested: the handler sets this to keep the loop running.
    bool prevent_exit = false;
};

using RunEventHandler = std::function<void(Desktop&, RunEvent&)>;

class EventLoop {
public:
    // Runs the event loop until an exit goes ahead; returns the exit code.
    virtual int run(RunEventHandler handler) = 0;
    // Work posted once the loop has ended (or the desktop has begun to end) is destroyed without
    // running, and so is work still queued then.
    virtual void post(std::function<void()> work) = 0;
    // Requests an exit with a code (the exit-requested run event carries it).
    virtual void exit(int code) = 0;
    // Whether the caller runs on the loop thread (before run(), the thread that made the desktop), where
    // the members of the other roles may be called directly; elsewhere they are reached through post().
    virtual bool on_loop_thread() const = 0;
    // The work on other threads that may still reach this desktop: the desktop ends it before any of
    // its roles ends, and from then on refuses more (desktop_work.hpp).
    virtual const std::shared_ptr<DesktopWork>& work() const = 0;

protected:
    ~EventLoop() = default;
};

}  // namespace lwcore
