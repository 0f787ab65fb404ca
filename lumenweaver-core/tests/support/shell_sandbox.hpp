#pragma once
// A temporary world for one run of the shell: a developer stage with a runtime manifest, a home and
// XDG folders, and nothing of the real user's environment.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/built_programs.hpp"
#include "support/shell_process.hpp"
#include "support/temp_dir.hpp"

namespace lwcore::test {

namespace fs = std::filesystem;

struct ManifestOptions {
    std::string version = "1.3.114";
    std::string install_profile;  // empty: absent
    std::string product_name = "Lumenweaver";
};

// A valid runtime manifest with three packs and the two required profiles.
std::string manifest_text(const ManifestOptions& m = {});

std::string read_file(const fs::path& p);
// How many times `part` stands in `text` (overlapping ones each counted).
std::size_t occurrences(std::string_view text, std::string_view part);
// Creates the parent folders, then replaces the file's content.
void write_file(const fs::path& p, std::string_view text);

class ShellSandbox {
public:
    ShellSandbox();

    fs::path root() const { return root_.path(); }
    fs::path stage() const { return root() / "stage"; }
    fs::path home() const { return root() / "home"; }
    fs::path xdg_data() const { return root() / "xdg-data"; }
    fs::path data_dir() const { return xdg_data() / "Lumenweaver"; }
    fs::path marker() const { return data_dir() / "profile.json"; }

    void set_manifest(const std::string& text) const;

    // HOME, the XDG folders, PATH and LW_CORE_STAGE, all inside the sandbox.
    std::map<std::string, std::string> env() const;

    // Runs the shell program in the sandbox's root with its environment, changed by `extra` and
    // `unset`.
    RunResult run(std::vector<std::string> args, std::map<std::string, std::string> extra = {},
                  std::vector<std::string> unset = {}, StdoutTarget stdout_to = StdoutTarget::Capture) const;

private:
    fdn::test::TempDir root_{"lwcore-shell"};
};

// The start error of a payload of version 1.3.200 beside this shell.
extern const std::string kVersionMismatch;

// A copy of the program in its own folder: without LW_CORE_STAGE the manifest is read beside it.
fs::path install_copy(const ShellSandbox& box, const std::string& manifest);

RunResult run_installed(const ShellSandbox& box, const fs::path& exe, std::vector<std::string> args);

}  // namespace lwcore::test
