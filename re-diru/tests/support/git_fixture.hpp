#pragma once
// Files and real git repositories for fixtures, and a git that waits on demand.
#include <filesystem>
#include <string>

namespace rediru::testing {

// Runs a shell command line for fixture set-up; fails the test when it does not succeed.
std::string sh(const std::string& command);
// A text quoted for the shell.
std::string quote(const std::string& s);

// git for fixtures only, with a fixed identity and no inherited repository variables. An empty
// folder fails the test without running git.
std::string git(const std::filesystem::path& dir, const std::string& args);

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

// A command's output without the white space around it.
std::string trimmed(const std::string& output);

// The HEAD revision of the repository at `dir`, without its line end.
std::string head_of(const std::filesystem::path& dir);

// A repository with one commit at `dir`; returns the HEAD revision.
std::string make_repo(const std::filesystem::path& dir);

// A `git` for the front of a service's PATH that runs the system's git, except that while it is
// held every run first marks that it waits, then waits until release(): a git run that lasts as
// long as the test wants, seen from outside the service.
class HeldGitOnPath {
public:
    // Writes the script to folder/git.
    explicit HeldGitOnPath(const std::filesystem::path& folder);
    // A PATH with the script's folder in front of this process's PATH.
    std::string path_variable() const;
    void hold();
    void release();
    // A run has begun to wait since hold().
    bool run_waiting() const;

private:
    std::filesystem::path folder_;
};

}  // namespace rediru::testing
