#pragma once
// Sharing's state in the running shell, one object made once with the shell's services and handed to
// whoever opens Sharing, guards its panel or enrolls this device: the environment its gateway and
// worker home are read from, the shell's link dispatcher (for the tray links its windows catch), the
// live panel's records, the enrollment gate, and the mark of the one Sharing open that may run.
#include <atomic>
#include <memory>

#include "desktop_helpers/link_dispatcher.hpp"
#include "platform/environment.hpp"
#include "sharing/enrollment_gate.hpp"
#include "sharing/live_panel.hpp"

namespace lwcore {

class SharingState {
public:
    explicit SharingState(platform::Environment env, std::shared_ptr<const LinkDispatcher> links = nullptr,
                          MonotonicClock clock = [] { return std::chrono::steady_clock::now(); })
        : env_(std::move(env)), links_(std::move(links)), panels_(std::move(clock)) {}
    SharingState(const SharingState&) = delete;
    SharingState& operator=(const SharingState&) = delete;

    const platform::Environment& env() const { return env_; }
    // None for a state made without the shell's dispatcher: a link caught then reaches nothing.
    const std::shared_ptr<const LinkDispatcher>& links() const { return links_; }
    SharingPanelRecords& panels() { return panels_; }
    EnrollmentGate& enrollment() { return enrollment_; }

    // Takes the open mark: false while another Sharing open runs, whichever thread it came from.
    bool begin_open() { return !open_in_progress_.exchange(true); }
    void end_open() { open_in_progress_.store(false); }
    bool open_in_progress() const { return open_in_progress_.load(); }

private:
    const platform::Environment env_;
    const std::shared_ptr<const LinkDispatcher> links_;
    SharingPanelRecords panels_;
    EnrollmentGate enrollment_;
    std::atomic<bool> open_in_progress_{false};
};

}  // namespace lwcore
