#pragma once
// One supervised runner process, as the service's shared table of runs holds it. The runs
// subsystem owns the real handle; start-up and shutdown only count the entries and end their
// process trees.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace rediru {

class SupervisedRun {
public:
    virtual ~SupervisedRun() = default;
    // Ends the runner's whole process tree; the run's own supervisor then finalises the run and
    // removes its entry from the table.
    virtual void kill_process_tree() = 0;
};

// Run id -> handle, behind one mutex held only for short, non-suspending sections.
struct SupervisedRuns {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SupervisedRun>> runs;
};

}  // namespace rediru
