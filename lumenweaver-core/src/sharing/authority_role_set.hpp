#pragma once
// The pieces of the authority-role switch (set_authority_role, sharing_works.hpp) that name the
// tenant's worker home, its node id and its authority-receipt public key.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"

namespace lwcore {

// The most of a `.pub` file that is read; a public key is far smaller.
inline constexpr std::size_t kAuthorityPublicKeyLimit = 64 * 1024;

// The node id of a worker configuration: the top-level `nodeId`, else that of the first member of
// `identities` (in stored order) that has one; a node id is a text beginning with "wn_" of at least 3
// bytes.
std::optional<std::string> worker_node_id(const fdn::json::Value& config);

// The first candidate worker home whose config.json is a JSON object signed in (a non-empty
// `session`) for `tenant_id`: "no signed-in worker home found for tenant {}; run rovoze login first"
// when none is, also when homes of other tenants are signed in.
fdn::Result<std::filesystem::path> find_tenant_worker_home(const platform::Environment& env,
                                                           const std::string& tenant_id);

struct AuthorityReceiptKey {
    // Only the public-key block of the file, ending in a line feed.
    std::string pem;
    // The .pub path as text.
    std::string path;
};

// authority-receipt-ed25519.pem.pub in the home when it is a regular file (not a link) of at most
// kAuthorityPublicKeyLimit bytes that holds a public-key block; else "authority receipt private key
// exists but .pub is missing; …" when the private key is a regular file, else "authority receipt key
// not found yet; …". A read failure gives the system's text.
fdn::Result<AuthorityReceiptKey> read_authority_receipt_public_key(const std::filesystem::path& home);

}  // namespace lwcore
