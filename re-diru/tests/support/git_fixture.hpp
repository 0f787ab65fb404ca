#pragma once
// Files and real git repositories for fixtures.
#include <filesystem>
#include <string>

namespace rediru::testing {

// Runs a shell command line for fixture set-up; fails the test when it does not succeed.
std::string sh(const std::string& command);
// A text quoted for the shell.
std::string quote(const std::string& s);

// git for fixtures only, with a fixed identity and no inherited repository variables.
std::string git(const std::filesystem::path& dir, const std::string& args);

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

// A repository with one commit at `dir`; returns the HEAD revision.
std::string make_repo(const std::filesystem::path& dir);

}  // namespace rediru::testing
