#pragma once
// Runs the built shell as a child with a given environment and arguments, collecting both streams.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lwcore::test {

struct RunResult {
    int exit_code = -1;  // 128+N when signal N ended it
    std::string out;
    std::string err;
};

// Where the child's standard output goes: a pipe that the run collects, the always-full device, or
// nowhere (the descriptor closed).
enum class StdoutTarget { Capture, DevFull, Closed };

struct RunOptions {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::filesystem::path cwd;
    StdoutTarget stdout_to = StdoutTarget::Capture;
    // Stop the child with SIGTERM once its standard output contains this text.
    std::optional<std::string> stop_when_out_contains;
    // A bound for a hung child only: far above what a run takes, even on a loaded machine.
    std::chrono::milliseconds timeout{120000};
};

// Runs the program to its end (or until the stop text or the time-out) and collects both streams.
RunResult run_process(const RunOptions& o);

}  // namespace lwcore::test
