#pragma once
// Signed capability requests as the Rovoze cloud makes them, for tests only: a fresh Ed25519 key per
// signer, the twelve-member bundle bound to one exact request, unpadded base64url headers, and the
// faulty variants the gate must refuse.
//
//     CapabilitySigner signer(tmp.path());                  // writes the public key file
//     SignedRequest req{.method = "GET", .target = "/api/rovoze/health", .action = "rediru.status"};
//     req.challenge = signer.challenge_for(svc.port(), req); // POSTs to the challenge route
//     auto reply = signer.send(svc.port(), req);
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "support/service_process.hpp"

namespace rediru::testing {

struct ChallengeRef {
    std::string challenge_id;
    std::string nonce;
    std::string issued_at;
    std::string expires_at;
};

struct SignedRequest {
    std::string method = "GET";
    std::string target = "/api/rovoze/health";  // path and query as sent
    std::string body;
    std::string action = "rediru.status";
    std::string idempotency_key = "idem-1";
    std::string tenant_id = "t1";
    std::string account_id = "a1";
    std::string project_id = "p1";
    std::string task_id = "k1";
    std::string workspace_id = "w1";
    std::string workspace_lease_id = "mount_1";
    std::string authority_kind = "mount-bootstrap";
    std::vector<std::pair<std::string, std::uint64_t>> leases;
    std::uint64_t fencing_epoch = 0;
    std::string grant_id = "g1";
    std::string tool_host_id = "th1";
    std::string claim_id = "c1";
    // The claim's window; unset: issued now, expiring 120 s later.
    std::optional<std::string> issued_at;
    std::optional<std::string> expires_at;
    ChallengeRef challenge;
};

class CapabilitySigner {
public:
    // A fresh key pair; the public key (and, for the signing program's later runs, the private key)
    // written into `folder`.
    explicit CapabilitySigner(const std::filesystem::path& folder, std::string key_id = "k1");
    // The key pair an earlier signer wrote into `folder`.
    static CapabilitySigner load(const std::filesystem::path& folder, std::string key_id = "k1");

    const std::string& public_key_path() const { return public_key_path_; }
    const std::string& key_id() const { return key_id_; }

    // The request digest and resource digest the bundle binds.
    static std::string request_digest_of(const SignedRequest& req);
    static std::string resource_digest_of(const SignedRequest& req);

    // The bundle document as the cloud builds it (member order does not matter to the signature).
    static fdn::json::Value bundle_document(const SignedRequest& req, const std::string& key_id);

    // The challenge request body for `req`, and one challenge issued by the service for it.
    static std::string challenge_request_body(const SignedRequest& req);
    ChallengeRef challenge_for(std::uint16_t port, const SignedRequest& req) const;

    // Signs the canonical bytes of `bundle`: the 64 signature bytes.
    std::string signature_of(const fdn::json::Value& bundle) const;
    // The ten request headers: the two capability headers in unpadded base64url, key id, action,
    // idempotency key and the five scope headers.
    HeaderList headers(const SignedRequest& req, const fdn::json::Value& bundle) const;
    HeaderList headers(const SignedRequest& req) const { return headers(req, bundle_document(req, key_id_)); }

    HttpReply send(std::uint16_t port, const SignedRequest& req) const;
    HttpReply send(std::uint16_t port, const SignedRequest& req, const HeaderList& headers) const;

private:
    CapabilitySigner() = default;
    std::string key_id_;
    std::string private_pem_;
    std::string public_key_path_;
};

// Replaces the first header of `name` (case-sensitive as written here) in `headers`.
void replace_header(HeaderList& headers, const std::string& name, const std::string& value);

}  // namespace rediru::testing
