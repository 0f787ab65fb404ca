#pragma once
// The runtime manifest `runtime-manifest.json` that the stager places beside the shell: the core's
// identity and version, the shared Node runtime, the bundled content store, the packs this
// installation knows and its install profiles. Read once per start; read-only afterwards.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace lwcore {

// The shell's own version; the manifest's `core.version` must equal it byte for byte.
inline constexpr std::string_view kShellVersion = "1.3.114";
inline constexpr std::string_view kRuntimeManifestFile = "runtime-manifest.json";
// A manifest larger than this is refused before it is parsed.
inline constexpr std::size_t kRuntimeManifestLimit = 1024 * 1024;

struct CoreInfo {
    std::string id;
    std::string product_name;
    std::string identifier;
    std::string version;
};

struct NodeInfo {
    std::string version;
    std::string store_slot;
    std::string file;
};

struct StoreEntry {
    std::string slot;
    std::string sha256;
    std::string kind;
    std::uint64_t bytes = 0;
};

struct PackSpec {
    std::string id;
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::string> entry;
    std::optional<std::string> entry_kind;
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> empty_arg;
    std::optional<std::string> dir_arg;
    std::string health;
    // An object of member values that the health reply must carry.
    std::optional<fdn::json::Value> health_expect;
    std::optional<std::string> env_prefix;
    std::optional<std::string> forge_binary;
    std::optional<std::string> prebuilt;
    std::vector<std::string> shared;
    std::uint64_t bytes = 0;

    bool launchable() const { return forge_binary.has_value() || entry.has_value(); }
};

struct ProfileSpec {
    std::vector<std::string> default_packs;
    std::vector<std::string> tray_faces;
    std::string first_run;
};

struct RuntimeManifest {
    std::string schema;
    std::string target;
    CoreInfo core;
    NodeInfo node;
    std::map<std::string, StoreEntry> store;
    std::vector<PackSpec> packs;
    std::map<std::string, ProfileSpec> profiles;  // ordered by id in byte order
    std::optional<std::string> install_profile;   // none: the installer default is "full"
};

// Parses the document text; the error is the parse detail (" at line L column C" at its end).
fdn::Result<RuntimeManifest> parse_runtime_manifest(std::string_view text);

// True for a name that is exactly one path component: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_folder_name(std::string_view name);

// Reads `runtime-manifest.json` from the resource folder, checks that `core.productName` is a plain
// folder name, and checks its core version. In a developer
// stage a different version only writes the warning line to standard error.
fdn::Result<RuntimeManifest> read_runtime_manifest(const std::filesystem::path& resource_dir,
                                                   bool developer_stage);

// The shared Node runtime's executable: <resource dir>/store/<node.storeSlot>/<node.file>.
std::filesystem::path node_runtime_path(const std::filesystem::path& resource_dir,
                                        const RuntimeManifest& manifest);

}  // namespace lwcore
