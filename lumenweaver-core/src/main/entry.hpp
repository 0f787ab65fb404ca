#pragma once

namespace lwcore {

// Runs the desktop shell (or one of its command-line words); returns the process exit code.
int run_shell(int argc, char** argv);

}  // namespace lwcore
