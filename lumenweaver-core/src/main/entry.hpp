#pragma once
#include "platform/environment.hpp"

namespace lwcore {

// Runs the desktop shell (or one of its command-line words) with the arguments and environment of
// the process; returns the process exit code. The only place that decides how the process ends.
int run_shell(int argc, char** argv, const platform::Environment& env);

}  // namespace lwcore
