#include "rovoze_capability/state/authority.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/fs.hpp"
#include "foundation/utf8.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/paths.hpp"

namespace rediru::capability {

namespace {

struct LoadedState {
    PersistedAuthorityState state;
    std::optional<std::string> fault;
};

// The whole file as UTF-8 text, or the description of why it cannot be had.
fdn::Result<std::string> read_text(const std::string& path, std::size_t max_bytes) {
    auto bytes = fdn::read_regular_file(path, max_bytes);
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
    auto text = read_text(path, kAuthorityStateBound);
    if (!text) return fault(fdn::Error::context("read Rovoze capability state", std::move(text.error())).text);
    auto parsed = deserialize_authority_state(*text);
    if (!parsed) return fault(fdn::Error::context("parse Rovoze capability state", parsed.error()).text);
    if (parsed->schema != kAuthorityStateSchema)
        return fault("unsupported Rovoze capability state schema " + parsed->schema);
    return {std::move(*parsed), std::nullopt};
}

// The form uuid_v4() gives: 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
bool is_uuid_v4_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// A writer killed between creating its temporary ("<state file name>.tmp-<uuid>") and renaming it
// leaves the temporary behind, and nothing else would ever remove it. The name carries no process id,
// so a live writer cannot be told apart; this runs at start-up, before this service writes. Only
// regular files of exactly that name go: a link or folder of the name is not ours to remove.
void remove_stale_state_temps(const std::string& state_path) {
    const std::filesystem::path target(state_path);
    const std::string folder = target.parent_path().native();
    const std::string prefix = target.filename().native() + ".tmp-";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const int dir_fd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix) || !is_uuid_v4_text(name.substr(prefix.size()))) continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

fdn::Result<Ed25519PublicKey> load_key(const Environment& env) {
    const std::string path = env.text(kKeyPathVariable).value_or("");
    const std::string key_id = env.text(kKeyIdVariable).value_or("");
    if (path.empty() || path.front() != '/' || key_id.empty())
        return fdn::fail("an absolute " + std::string(kKeyPathVariable) + " and " + std::string(kKeyIdVariable) +
                         " are required");
    auto text = TRY_CTX(read_text(path, kVerificationKeyBound), "read Rovoze capability public key");
    return TRY_CTX(decode_ed25519_public_key_pem(text), "parse Rovoze Ed25519 public key");
}

}  // namespace

CapabilityAuthority load_capability_authority(const Environment& env, std::string_view base_root) {
    CapabilityAuthority authority;
    std::optional<std::string> state_fault;
    if (auto root = state_root(env, base_root)) {
        authority.state_path = join_path(*root, kAuthorityStateRelativePath);
        LoadedState loaded = load_state(authority.state_path);
        // A state file that could not be used is kept for whoever looks into it, and so are the
        // temporaries beside it: one may hold the newest state that never reached the file.
        if (!loaded.fault) remove_stale_state_temps(authority.state_path);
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
