#pragma once
// What a pack service is told at its start: the ordered environment rows, and for `re-diru` the
// capability verification key that the local worker left in its worker home.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "records/runtime_manifest.hpp"

namespace lwcore {

struct CapabilityKey {
    std::string key_path;
    std::string key_id;
};

struct ServiceLaunchContext {
    std::optional<CapabilityKey> capability_key;
    std::filesystem::path node_runtime;
    std::filesystem::path pack_dir;
    std::filesystem::path data_dir;
    std::string core_version;
    std::string broker_origin;
    std::string install_profile;
    bool packaged = false;
};

using EnvironmentRows = std::vector<std::pair<std::string, std::string>>;

// The verification file `re-diru/rovoze-capability-verification.json` of the resolved worker home and
// its key `re-diru/rovoze-capability-public.pem`, when every check holds; nothing otherwise, silently.
// The key decides which signatures `re-diru` accepts, so the home, its `re-diru` folder and both
// files must be no links, belong to this user, and be writable by no other user.
std::optional<CapabilityKey> verify_base_capability_key(const platform::Environment& env);

// The lower-case SHA-256 hex of the DER SubjectPublicKeyInfo of an Ed25519 "PUBLIC KEY" PEM text.
std::optional<std::string> read_ed25519_spki_digest(std::string_view pem);

// 1 to 200 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_valid_key_id(std::string_view id);

// The rows added to (or replacing in) the shell's own environment, in order; `env` is the shell's.
EnvironmentRows build_service_environment(const PackSpec& pack, const ServiceLaunchContext& context,
                                          const std::filesystem::path& log_dir, const platform::Environment& env);

}  // namespace lwcore
