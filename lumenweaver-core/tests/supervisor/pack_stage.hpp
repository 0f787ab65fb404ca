#pragma once
// A developer stage whose packs are the Node.js fake service (one pack per entry, each on its own
// port with its own arguments), the built re-diru as "base", and "docs", a pack without a service.
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "support/fake_service.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {

struct FakePack {
    std::string id;
    std::string name;
    unsigned short port = 0;
    std::vector<std::string> args;  // after "--port={port}"
};

// With `rediru` false no "base" re-diru entry is added (a fake may be "base" itself).
inline std::string stage_manifest(const std::vector<FakePack>& packs, bool rediru = true,
                                  const std::vector<std::string>& default_packs = {"base"}) {
    namespace json = fdn::json;
    json::Value defaults = json::Value::array();
    for (const auto& id : default_packs) defaults.push(id);
    const std::string default_list = json::to_compact(defaults);
    std::string list;
    for (const auto& p : packs) {
        json::Value args = json::Value::array();
        args.push("--port={port}");
        for (const auto& a : p.args) args.push(a);
        list += R"({"id": ")" + p.id + R"(", "name": ")" + p.name + R"(", "port": )" + std::to_string(p.port) +
                R"(, "health": "/health", "entry": "server.js", "args": )" + json::to_compact(args) + "},\n    ";
    }
    return R"({
  "schema": "lumenweaver.runtime-manifest.v1",
  "target": "linux-x86_64",
  "core": {"id": "lumenweaver-core", "productName": "Lumenweaver", "identifier": "app.lumenweaver.core", "version": "1.3.114"},
  "node": {"version": "22.11.0", "storeSlot": "node-22.11.0", "file": "bin/node"},
  "packs": [
    )" + list +
           (rediru ? R"({"id": "base", "name": "re-diru", "port": 3510, "health": "/api/health", "healthExpect": {"service": "re-diru"}, "forgeBinary": "re-diru", "envPrefix": "LW_BASE"},
    )"
                   : "") +
           R"({"id": "docs", "name": "Docs", "port": 3999, "health": "/health"}
  ],
  "profiles": {
    "full": {"defaultPacks": )" + default_list + R"(, "trayFaces": ["home", "sharing", "quit"], "firstRun": "home"},
    "compute": {"defaultPacks": )" + default_list + R"(, "trayFaces": ["sharing", "quit"], "firstRun": "sharing"}
  }
}
)";
}

// The stage's files: the shared Node runtime, the fake under each pack id, re-diru under "base".
// With `bundled` false the fake packs are left to be installed into the data folder.
inline void prepare_pack_stage(const ShellSandbox& box, const std::vector<FakePack>& packs, bool bundled = true) {
    fs::create_directories(box.stage() / "store" / "node-22.11.0" / "bin");
    fs::create_symlink("/usr/bin/node", box.stage() / "store" / "node-22.11.0" / "bin" / "node");
    if (bundled) {
        for (const auto& p : packs) write_fake_service(box.stage() / "packs" / p.id / "server.js");
        fs::create_directories(box.stage() / "packs" / "base");
        fs::create_directories(box.stage() / "packs" / "docs");
        fs::create_symlink(rediru_program(), box.stage() / "packs" / "base" / "re-diru");
    }
    box.set_manifest(stage_manifest(packs, bundled));
}

// A packaged copy of the shell whose manifest lists these fakes (no re-diru) with `default_packs` as
// its default packs, and the shared Node runtime in the copy's store; the packs come from a feed.
inline fs::path packaged_copy(const ShellSandbox& box, const std::vector<FakePack>& packs,
                              const std::vector<std::string>& default_packs) {
    const fs::path exe = install_copy(box, stage_manifest(packs, false, default_packs));
    fs::create_directories(exe.parent_path() / "store" / "node-22.11.0" / "bin");
    fs::create_symlink("/usr/bin/node", exe.parent_path() / "store" / "node-22.11.0" / "bin" / "node");
    return exe;
}

}  // namespace lwcore::test
