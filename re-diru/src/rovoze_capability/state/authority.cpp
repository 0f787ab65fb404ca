#include "rovoze_capability/state/authority.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/fs.hpp"
#include "foundation/utf8.hpp"
#include "service_core/paths.hpp"

namespace rediru::capability {

namespace {

struct LoadedState {
    PersistedAuthorityState state;
    std::optional<std::string> fault;
};

// The whole file as UTF-8 text, or the description of why it cannot be had.
fdn::Result<std::string> read_text(const std::string& path) {
    auto bytes = fdn::read_file(path);
    if (!bytes) return fdn::fail(bytes.error().described());
    if (!fdn::is_valid_utf8(*bytes)) return fdn::fail("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

LoadedState load_state(const std::string& path) {
    auto fault = [](std::string text) { return LoadedState{{}, std::move(text)}; };
    // Only a file that is not there starts afresh. Any other failure to look (a symbolic-link loop,
    // a denied folder) may hide revocations and consumed challenges, so it is a fault, and the
    // refusals that follow keep the fresh state from ever being written over the file.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return {};
        return fault("read Rovoze capability state: " + fdn::OsError::from_errno(err).described());
    }
    auto text = read_text(path);
    if (!text) return fault("read Rovoze capability state: " + text.error().text);
    auto parsed = deserialize_authority_state(*text);
    if (!parsed) return fault("parse Rovoze capability state: " + parsed.error().text());
    if (parsed->schema != kAuthorityStateSchema)
        return fault("unsupported Rovoze capability state schema " + parsed->schema);
    return {std::move(*parsed), std::nullopt};
}

fdn::Result<Ed25519PublicKey> load_key(const Environment& env) {
    const std::string path = env.text(kKeyPathVariable).value_or("");
    const std::string key_id = env.text(kKeyIdVariable).value_or("");
    if (path.empty() || path.front() != '/' || key_id.empty())
        return fdn::fail("an absolute " + std::string(kKeyPathVariable) + " and " + std::string(kKeyIdVariable) +
                         " are required");
    auto text = read_text(path);
    if (!text) return fdn::fail("read Rovoze capability public key: " + text.error().text);
    auto key = decode_ed25519_public_key_pem(*text);
    if (!key) return fdn::fail("parse Rovoze Ed25519 public key: " + key.error().text);
    return key;
}

}  // namespace

CapabilityAuthority load_capability_authority(const Environment& env, std::string_view base_root) {
    CapabilityAuthority authority;
    std::optional<std::string> state_fault;
    if (auto root = state_root(env, base_root)) {
        authority.state_path = join_path(*root, kAuthorityStateRelativePath);
        LoadedState loaded = load_state(authority.state_path);
        authority.state->live = std::move(loaded.state);
        state_fault = std::move(loaded.fault);
    } else {
        state_fault = root.error().text;
    }

    authority.key_id = env.text(kKeyIdVariable).value_or("");
    auto key = load_key(env);
    if (key) authority.verifying_key = std::move(*key);

    if (state_fault) authority.configuration_error = std::move(state_fault);
    else if (!key) authority.configuration_error = key.error().text;
    return authority;
}

}  // namespace rediru::capability
