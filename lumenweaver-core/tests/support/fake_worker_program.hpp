#pragma once
// The worker's command-line program as a test stands it in: a shell script that records each run in
// its folder (its arguments, standard input and environment, and its process id) and then does what
// the folder says: print chosen output, exit with a chosen code, or leave a process behind that holds
// its output streams. As the real program does, `up` writes the ownership receipt ~/.rovoze/up.json
// naming $ROVOZE_WORKER_HOME, and `up --primary` the authority receipt key pair in that home; a test
// may hold a run there while it changes the world around it. The same script serves as the "team"
// pack's entry script (run by the fake shared Node), as the launcher ~/.rovoze/bin/rovoze and as
// `rovoze` on PATH.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lwcore::test {

struct WorkerBehaviour {
    std::string out;
    std::string err;
    int exit_code = 0;
    // Starts `sleep 300` in the background on the program's streams before it exits.
    bool leave_holder = false;
    // Written as config.json into the worker home ($ROVOZE_WORKER_HOME, else ~/.rovoze-worker) by
    // `onboard` and `recover-device` when not empty.
    std::string config;
    // Each run waits, once it has done its work but before its output, until the test resumes it (or
    // 300 s pass).
    bool pause = false;
};

class FakeWorkerProgram {
public:
    // Records go to `folder`, which is created.
    explicit FakeWorkerProgram(std::filesystem::path folder);

    // Writes the program to `path` (an executable file; parent folders are created).
    void install_at(const std::filesystem::path& path) const;
    // A shared Node at `path` that checks its first two words are --preserve-symlinks and
    // --preserve-symlinks-main and runs the script named third with all of its words, so that the
    // recorded arguments are Node's own.
    static void install_node_at(const std::filesystem::path& path);

    void behave(const WorkerBehaviour& behaviour) const;

    // What the last run recorded.
    int runs() const;
    // Every run's arguments joined by spaces, one line per run, oldest first.
    std::vector<std::string> history() const;
    // Whether a paused run has reached its pause, waiting (bounded) until it does.
    bool wait_until_paused() const;
    void resume() const;
    std::vector<std::string> args() const;
    std::string input() const;
    std::map<std::string, std::string> environment() const;
    int pid() const;
    // The process left behind on the streams (leave_holder), 0 when there is none yet.
    int holder_pid() const;

private:
    std::filesystem::path folder_;
};

}  // namespace lwcore::test
