#pragma once
// The supervisor of one run: from the runner's start to the run's end it watches the runner's exit,
// the run's cancel signal and a one-second tick that measures the run against its wall and idle
// limits; then it kills the runner's process tree, records the outcome in the run folder, gives the
// workspace lease back and takes the run out of the supervised-runs table.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/executors.hpp"
#include "runs/context.hpp"
#include "runs/runner.hpp"
#include "service_core/child_descriptors.hpp"

namespace rediru {

struct SupervisedRunPlan {
    std::string app_id;
    std::string run_id;
    std::filesystem::path run_dir;
    std::optional<std::string> lease_id;
    std::uint64_t wall_ms = 1;  // at least 1
    std::uint64_t idle_ms = 1;  // at least 1, at most the wall limit
    // The run's share of the descriptors that started programs hold, given back once the runner has
    // been reaped.
    ChildDescriptors::Hold descriptors;
};

// Enters the run into the table under its run id and starts its supervisor on a strand of its own;
// returns at once. `end_descriptor` (taken over; -1 for none) turns readable when the runner ends,
// so the end reaches the supervisor at once rather than on its next tick.
fdn::http::Task<void> start_supervision(std::shared_ptr<RunsContext> ctx, std::shared_ptr<RunnerProcess> runner,
                                        int end_descriptor, SupervisedRunPlan plan);

}  // namespace rediru
