#pragma once
// Failure points: named places between the durable steps of a change that must be all-or-nothing,
// where a test can stop the real program as SIGKILL would (no cleanup, no flush) and then check what
// a restart finds.
//
// A point costs one test of a pointer that stays null unless the program was started with one of the
// variables below, and stays null whatever the variables say in a build without the CMake option
// LW_CRASH_POINTS (on in the default and sanitizer builds the tests use, off in Release, the build
// users run):
//
//   LW_CRASH_AT=<name>[:<n>]   the n-th passing (from 1; default 1) of point <name> kills the process
//                              with SIGKILL. Passings are counted per process, across threads.
//   LW_CRASH_TRACE=<file>      every passing appends "<name>\n" to <file> with one write, so a test can
//                              learn which points a clean run passes, in order, without knowing them.
//                              The point that kills is written too, before the kill.
//
// Names are dotted, owner first ("catalog.install.copied"). Points sit between durable effects, not in
// every function: a kill at each one must leave a state the next start takes whole.
#include <string_view>

namespace fdn {

namespace crash_detail {
struct Plan;
// Null unless the points are built in and a variable above was set at start-up; set once before main
// and never changed.
extern const Plan* const armed_plan;
void pass(const Plan& plan, std::string_view name);
}  // namespace crash_detail

inline void crash_point(std::string_view name) {
    if (crash_detail::armed_plan != nullptr) [[unlikely]]
        crash_detail::pass(*crash_detail::armed_plan, name);
}

// Whether this build has the points (tests that need them skip otherwise).
bool crash_points_built();

// A child forked without exec that is slow to get the processor, as on a busy machine: with
// LW_FORKED_CHILD_DELAY_MS=<ms> (at most 10,000) in the environment of a build with the points, such
// a child (the job watchdog) waits that long before it does anything. The parent reads it before the
// fork (the child may only make async-signal-safe calls); 0 otherwise.
unsigned forked_child_delay_ms();

// A pause a test asks for through the environment variable `variable`, as a busy machine makes one
// (a thread that loses the processor right after a step): its whole number of milliseconds, at most
// 10,000, in a build with the points; 0 when unset, not a whole number, or built without them.
unsigned seam_delay_ms(const char* variable);

}  // namespace fdn
