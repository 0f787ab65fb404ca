#pragma once
// The gate that lets one device enrollment run at a time.
#include <functional>
#include <mutex>

#include "foundation/error.hpp"

namespace lwcore {

// One enrollment at a time: two would write one worker home at once. A run of the program that the
// wait gave up on still counts until it ends. Sharing's state holds the shell's one.
class EnrollmentGate {
public:
    // Closes the gate for one enrollment; kEnrollmentBusy (sharing/enrollment.hpp) while another holds
    // it or a run it left behind still lives.
    fdn::Result<void> enter();
    void leave();
    // The run of the enrollment that holds the gate keeps it closed after the wait for it gave up.
    void remember_left_running(std::function<bool()> probe);

private:
    std::mutex mutex_;
    bool running_ = false;
    std::function<bool()> left_running_;
};

}  // namespace lwcore
