#pragma once

namespace rediru {

// Runs the base service until Ctrl-C; returns the process exit code.
int run_service(int argc, char** argv);

}  // namespace rediru
