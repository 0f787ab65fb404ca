/*
 * Builds a throwaway folder tree, runs the built program inside it and deletes the tree
 * afterwards. The constructor writes a valid manifest into the stage folder; a test may replace it
 * with set_manifest() before run() starts the program with LW_CORE_STAGE pointing there. The other
 * route is install_copy() followed by run_installed(), where the program and its manifest lie in
 * one folder and that variable is left out. Both routes take their variables from env().
 */
#pragma once
// A temporary world for one run of the shell: a developer stage with a runtime manifest, a home and
// XDG folders, and nothing of the real user's environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell_process.hpp"

namespace lwcore::test {

namespace fs = std::filesystem;

// The values are pasted into the JSON text unescaped, so a caller spells them as JSON does, for
// example a backslash and `u0000` for a NUL.
struct ManifestOptions {
    std::string version = "1.3.114";
    std::string install_profile;  // empty: absent
    std::string product_name = "Lumenweaver";
};

// The packs differ in shape: base has an extra object member, flow a null entry and a byte count,
// team no entry and port 0. Tests search this text for exact fragments and replace them, so a
// change of spacing or order here can break them.
inline std::string manifest_text(const ManifestOptions& m = {}) {
    std::string text = R"({
  "schema": "lumenweaver.runtime-manifest.v1",
  "target": "linux-x86_64",
  "core": {"id": "lumenweaver-core", "productName": ")" + m.product_name +
                       R"(", "identifier": "app.lumenweaver.core", "version": ")" + m.version + R"("},
  "node": {"version": "22.11.0", "storeSlot": "node-22.11.0", "file": "bin/node"},
  "store": {"node-22.11.0": {"slot": "node-22.11.0", "sha256": "00", "kind": "node", "bytes": 5}},
  "packs": [
    {"id": "base", "name": "Base", "port": 3510, "health": "/health", "entry": "server.js", "comment": {"x": 1}},
    {"id": "flow", "name": "Flow", "port": 3200, "health": "/api/health", "entry": null, "bytes": 12},
    {"id": "team", "name": "Team", "port": 0, "health": "/health"}
  ],
  "profiles": {
    "full": {"defaultPacks": ["base", "flow"], "trayFaces": ["home", "sharing", "quit"], "firstRun": "home"},
    "compute": {"defaultPacks": ["base"], "trayFaces": ["sharing", "quit"], "firstRun": "sharing"}
  })";
    // The literal stops after the closing brace of `profiles`, which leaves room for one more
    // member with a leading comma before the outer object is closed.
    if (!m.install_profile.empty()) text += ",\n  \"installProfile\": \"" + m.install_profile + "\"";
    text += "\n}\n";
    return text;
}

// A file that cannot be opened reads as an empty string; nothing is thrown.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

class ShellSandbox {
public:
    ShellSandbox() {
        // mkdtemp writes the final name over the six X's, so it needs a writable buffer and gives
        // each sandbox its own folder.
        std::string tmpl = (fs::temp_directory_path() / "lwcore-shell-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        fs::create_directories(stage());
        fs::create_directories(home());
        // data_dir() below this folder is not made, so its existence tells a test whether the
        // program wrote there.
        fs::create_directories(xdg_data());
        write_file(stage() / "runtime-manifest.json", manifest_text());
    }
    ~ShellSandbox() {
        // With an error code a failed removal is ignored; an exception leaving a destructor would
        // end the test program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // A copy would share root_, and the first of the two to be destroyed would delete the other's
    // folder.
    ShellSandbox(const ShellSandbox&) = delete;
    ShellSandbox& operator=(const ShellSandbox&) = delete;

    fs::path root() const { return root_; }
    fs::path stage() const { return root_ / "stage"; }
    fs::path home() const { return root_ / "home"; }
    fs::path xdg_data() const { return root_ / "xdg-data"; }
    // The last name equals the default product_name and does not follow a manifest with another
    // one.
    fs::path data_dir() const { return xdg_data() / "Lumenweaver"; }
    fs::path marker() const { return data_dir() / "profile.json"; }

    void set_manifest(const std::string& text) { write_file(stage() / "runtime-manifest.json", text); }

    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e{
            {"HOME", home().string()},
            {"XDG_DATA_HOME", xdg_data().string()},
            {"XDG_CONFIG_HOME", (root_ / "xdg-config").string()},
            {"XDG_CACHE_HOME", (root_ / "xdg-cache").string()},
            {"XDG_STATE_HOME", (root_ / "xdg-state").string()},
            {"XDG_RUNTIME_DIR", (root_ / "xdg-runtime").string()},
            {"PATH", "/usr/bin:/bin"},
            {"LW_CORE_STAGE", stage().string()},
        };
        return e;
    }

    RunResult run(std::vector<std::string> args, std::map<std::string, std::string> extra = {},
                  std::vector<std::string> unset = {}) const {
        RunOptions o;
        o.program = LWCORE_BIN;
        o.args = std::move(args);
        o.env = env();
        // Additions come before removals, so a name given in both `extra` and `unset` ends up
        // absent.
        for (auto& [k, v] : extra) o.env[k] = v;
        for (auto& k : unset) o.env.erase(k);
        o.cwd = root_;
        return run_process(o);
    }

private:
    fs::path root_;
};

// The start error of a payload of version 1.3.200 beside this shell.
inline const std::string kVersionMismatch =
    "shell/payload version mismatch: this Lumenweaver shell is 1.3.114 but its bundled runtime payload "
    "(runtime-manifest.json core.version) is 1.3.200. The installer was assembled from a stale stage; reinstall a "
    "release whose shell and payload carry the same version.";

// A copy of the program in its own folder: without LW_CORE_STAGE the manifest is read beside it.
inline fs::path install_copy(const ShellSandbox& box, const std::string& manifest) {
    fs::path dir = box.root() / "install";
    fs::create_directories(dir);
    fs::copy_file(LWCORE_BIN, dir / "lumenweaver-core", fs::copy_options::overwrite_existing);
    // An empty text writes no manifest, which leaves a first copy without one.
    if (!manifest.empty()) write_file(dir / "runtime-manifest.json", manifest);
    return dir / "lumenweaver-core";
}

inline RunResult run_installed(const ShellSandbox& box, const fs::path& exe, std::vector<std::string> args) {
    RunOptions o;
    o.program = exe;
    o.args = std::move(args);
    o.env = box.env();
    // env() sets this for each sandbox; left in, it would point the copy at the stage instead of
    // its own folder.
    o.env.erase("LW_CORE_STAGE");
    o.cwd = box.root();
    return run_process(o);
}

}  // namespace lwcore::test
