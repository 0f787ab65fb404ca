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
inline std::string stage_manifest(const std::vector<FakePack>& packs, bool rediru = true) {
    namespace json = fdn::json;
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
    "full": {"defaultPacks": ["base"], "trayFaces": ["home", "sharing", "quit"], "firstRun": "home"},
    "compute": {"defaultPacks": ["base"], "trayFaces": ["sharing", "quit"], "firstRun": "sharing"}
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
        fs::create_symlink(REDIRU_BIN, box.stage() / "packs" / "base" / "re-diru");
    }
    box.set_manifest(stage_manifest(packs, bundled));
}

}  // namespace lwcore::test
