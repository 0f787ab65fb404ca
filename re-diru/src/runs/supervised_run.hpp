#pragma once
// The runs that the service supervises now: one entry per run from just after its runner started
// until its supervisor has finished with it. Start-up and shutdown count the entries and end their
// process trees; cancel reaches a run's supervisor through the entry's cancel signal.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "runs/runner.hpp"

namespace rediru {

// The receiving side of a run's cancel signal, held by the run's supervisor alone. The signal starts
// unset; the sending side sets it, or, when it goes away, marks itself gone; either wakes the
// supervisor, which treats both as a cancel.
class CancelSignal {
public:
    virtual ~CancelSignal() = default;
    bool requested() const { return requested_.load(); }
    bool sender_gone() const { return sender_gone_.load(); }

private:
    friend class CancelSender;
    // Nudges the supervisor to look at the flags; called on any thread.
    virtual void wake() = 0;
    std::atomic<bool> requested_{false};
    std::atomic<bool> sender_gone_{false};
};

// The one sending side, kept in the run's table entry. Once the supervisor has let go of the
// receiving side, sending (and going away) has no effect.
class CancelSender {
public:
    explicit CancelSender(std::weak_ptr<CancelSignal> receiver) : receiver_(std::move(receiver)) {}
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&&) = delete;
    CancelSender(const CancelSender&) = delete;
    ~CancelSender() {
        if (auto r = receiver_.lock()) {
            r->sender_gone_ = true;
            r->wake();
        }
    }
    void send() const {
        if (auto r = receiver_.lock()) {
            r->requested_ = true;
            r->wake();
        }
    }

private:
    std::weak_ptr<CancelSignal> receiver_;
};

struct SupervisedRun {
    std::string appId;
    CancelSender cancel;
    // The runner's process id, 0 when none was known; its process group has the same number.
    std::int32_t pgid = 0;
    std::shared_ptr<RunnerProcess> runner;

    // Ends the runner's whole process tree through the runner's own process group (and the
    // descendants that left it); nothing once the supervisor has reaped the runner, so a reused
    // process id is never signalled. The run's own supervisor then records the end and removes the
    // entry.
    void kill_process_tree() const { runner->kill_tree(); }
};

// Run id -> entry, behind one mutex held only for short, non-suspending sections. A launch reserves
// its run id here before it names its run folder, so that no two live runs, of one app or of two,
// ever share an id; the reservation becomes the entry once the runner has started.
struct SupervisedRuns {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SupervisedRun>> runs;
    std::set<std::string, std::less<>> reserved;
};

}  // namespace rediru
