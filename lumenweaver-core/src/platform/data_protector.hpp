#pragma once
// Protection of small secrets for the current user, standing in for the desktop's per-user data
// protection: AES-256-GCM under a random 32-byte key that lives in a 0600 file inside a 0700 folder
// of the user's own. The caller's entropy is authenticated with the data (never part of the key), so
// bytes protected with one entropy do not unprotect with another.
//
// Protected form: 12-byte nonce (fresh for each protect) || ciphertext || 16-byte tag.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace lwcore::platform {

class DataProtector {
public:
    virtual ~DataProtector() = default;
    virtual fdn::Result<std::string> protect(std::string_view plaintext, std::string_view entropy) const = 0;
    // Fails for bytes of another key or entropy, and for any changed byte.
    virtual fdn::Result<std::string> unprotect(std::string_view protected_bytes, std::string_view entropy) const = 0;
};

// The key file's name inside its folder.
inline constexpr std::string_view kDataProtectionKeyFile = "user.key";

// A protector whose key file is `key_folder`/user.key. The folder (0700) and the key (0600) are
// made by the first protect; two processes starting together end up with the same key, whichever
// made it. Unprotect never makes a key: without one it fails.
std::shared_ptr<const DataProtector> key_file_data_protector(std::filesystem::path key_folder);

}  // namespace lwcore::platform
