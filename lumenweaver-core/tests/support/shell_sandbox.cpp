#include "support/shell_sandbox.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lwcore::test {

std::string manifest_text(const ManifestOptions& m) {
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
    if (!m.install_profile.empty()) text += ",\n  \"installProfile\": \"" + m.install_profile + "\"";
    text += "\n}\n";
    return text;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

ShellSandbox::ShellSandbox() {
    fs::create_directories(stage());
    fs::create_directories(home());
    fs::create_directories(xdg_data());
    write_file(stage() / "runtime-manifest.json", manifest_text());
}

void ShellSandbox::set_manifest(const std::string& text) const { write_file(stage() / "runtime-manifest.json", text); }

std::map<std::string, std::string> ShellSandbox::env() const {
    std::map<std::string, std::string> env{
        {"HOME", home().string()},
        {"XDG_DATA_HOME", xdg_data().string()},
        {"XDG_CONFIG_HOME", (root() / "xdg-config").string()},
        {"XDG_CACHE_HOME", (root() / "xdg-cache").string()},
        {"XDG_STATE_HOME", (root() / "xdg-state").string()},
        {"XDG_RUNTIME_DIR", (root() / "xdg-runtime").string()},
        {"PATH", "/usr/bin:/bin"},
        {"LW_CORE_STAGE", stage().string()},
        // Nothing of a run reaches beyond loopback: a feed that refuses unless a test serves one.
        {"LW_FEED_BASE", "http://127.0.0.1:9"},
        {"LW_UPDATE_ENDPOINT", "http://127.0.0.1:9/v2/core/linux-x86_64/latest.json"},
    };
    // The pauses after a log line or a line of the headless desktop, after a call onto the loop and as
    // a blocking task begins, asked for on the test run, reach every shell of it: whether a test takes
    // a line for a state before the shell has made it so (docs/development.md).
    for (const char* name : {"LW_LOG_LINE_DELAY_MS", "LW_LOG_LINE_DELAY_AFTER", "LW_HEADLESS_LINE_DELAY_MS",
                             "LW_LOOP_CALL_DELAY_MS", "LW_BLOCKING_TASK_DELAY_MS"}) {
        if (const char* value = std::getenv(name); value != nullptr) env[name] = value;
    }
    return env;
}

RunResult ShellSandbox::run(std::vector<std::string> args, std::map<std::string, std::string> extra,
                            std::vector<std::string> unset, StdoutTarget stdout_to) const {
    RunOptions o;
    o.stdout_to = stdout_to;
    o.program = shell_program();
    o.args = std::move(args);
    o.env = env();
    for (auto& [k, v] : extra) o.env[k] = v;
    for (auto& k : unset) o.env.erase(k);
    o.cwd = root();
    return run_process(o);
}

const std::string kVersionMismatch =
    "shell/payload version mismatch: this Lumenweaver shell is 1.3.114 but its bundled runtime payload "
    "(runtime-manifest.json core.version) is 1.3.200. The installer was assembled from a stale stage; reinstall a "
    "release whose shell and payload carry the same version.";

fs::path install_copy(const ShellSandbox& box, const std::string& manifest) {
    fs::path dir = box.root() / "install";
    fs::create_directories(dir);
    fs::copy_file(shell_program(), dir / "lumenweaver-core", fs::copy_options::overwrite_existing);
    if (!manifest.empty()) write_file(dir / "runtime-manifest.json", manifest);
    return dir / "lumenweaver-core";
}

RunResult run_installed(const ShellSandbox& box, const fs::path& exe, std::vector<std::string> args) {
    RunOptions o;
    o.program = exe;
    o.args = std::move(args);
    o.env = box.env();
    o.env.erase("LW_CORE_STAGE");
    o.cwd = box.root();
    return run_process(o);
}

}  // namespace lwcore::test
