#pragma once
// The signed capability bundle and the records it is made of. A bundle arrives base64url-encoded in
// a request header; it is parsed into a JSON value first, the record is read from that value, and
// the signature covers the canonical bytes of the value itself (not of the record), so member order,
// whitespace and escapes of the sender's document never matter to the signature.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace rediru::capability {

struct ChallengeReference {
    std::string schema;
    std::string challenge_id;
    std::string nonce;
    std::string issued_at;
    std::string expires_at;
    friend bool operator==(const ChallengeReference&, const ChallengeReference&) = default;
};

struct RequestBinding {
    std::string method;
    std::string path;
    std::string request_digest;
    std::string idempotency_key;
    friend bool operator==(const RequestBinding&, const RequestBinding&) = default;
};

struct ResourceBinding {
    std::string tenant_id;
    std::string account_id;
    std::string project_id;
    std::string task_id;
    std::string workspace_id;
    std::string resource_ref;
    std::string resource_digest;
    friend bool operator==(const ResourceBinding&, const ResourceBinding&) = default;
};

struct ExecutionClaim {
    std::string id;
    std::string tenant_id;
    std::string project_id;
    std::string task_id;
    std::string workspace_id;
    std::string resource_digest;
    std::uint64_t fencing_epoch = 0;
    std::string issued_at;
    std::string expires_at;
    friend bool operator==(const ExecutionClaim&, const ExecutionClaim&) = default;
};

// The eleven claim members that a workspace lease, tool host and grant carry inline.
struct ClaimBinding {
    std::string tenant_id;
    std::string project_id;
    std::string task_id;
    std::string workspace_id;
    std::string resource_digest;
    std::string claim_id;
    std::uint64_t fencing_epoch = 0;
    std::string issued_at;
    std::string expires_at;
    std::string state;
    std::optional<std::string> revoked_at;
    friend bool operator==(const ClaimBinding&, const ClaimBinding&) = default;
};

enum class AuthorityKind : std::uint8_t { PhysicalLease, MountBootstrap, LeaseSet };
std::string_view authority_kind_name(AuthorityKind kind);

struct PhysicalLeaseAuthority {
    std::string lease_id;
    std::uint64_t fencing_epoch = 0;
    friend bool operator==(const PhysicalLeaseAuthority&, const PhysicalLeaseAuthority&) = default;
};

// Named "WorkspaceLease" in its error texts; not the lease manager's workspace lease.
struct CapabilityWorkspaceLease {
    std::string schema;
    std::string id;
    AuthorityKind authority_kind = AuthorityKind::MountBootstrap;
    std::vector<PhysicalLeaseAuthority> leases;
    ClaimBinding claim;
    friend bool operator==(const CapabilityWorkspaceLease&, const CapabilityWorkspaceLease&) = default;
};

struct ToolHost {
    std::string schema;
    std::string id;
    std::string kind;
    std::vector<std::string> capabilities;
    ClaimBinding claim;
    friend bool operator==(const ToolHost&, const ToolHost&) = default;
};

struct CapabilityGrant {
    std::string schema;
    std::string id;
    std::string workspace_lease_id;
    std::string tool_host_id;
    std::vector<std::string> capabilities;
    ClaimBinding claim;
    friend bool operator==(const CapabilityGrant&, const CapabilityGrant&) = default;
};

struct AuthorityBundle {
    std::string schema;
    std::string issuer;
    std::string audience;
    std::string key_id;
    std::string action;
    ChallengeReference challenge;
    RequestBinding request;
    ResourceBinding resource;
    ExecutionClaim execution_claim;
    CapabilityWorkspaceLease workspace_lease;
    ToolHost tool_host;
    CapabilityGrant capability_grant;
    friend bool operator==(const AuthorityBundle&, const AuthorityBundle&) = default;
};

inline constexpr std::string_view kAuthorityBundleSchema = "rovoze.capability-authority.v1";
inline constexpr std::string_view kAuthorityIssuer = "rovoze-control-plane";
inline constexpr std::string_view kAuthorityAudience = "re-diru";
inline constexpr std::string_view kChallengeReferenceSchema = "re-diru.capability-challenge.v1";
inline constexpr std::string_view kToolHostSchema = "rovoze.capability-tool-host.v1";
inline constexpr std::string_view kCapabilityGrantSchema = "rovoze.capability-grant.v1";
inline constexpr std::string_view kCapabilityWorkspaceLeaseSchema = "rovoze.capability-workspace-lease.v1";

// Readers over a parsed value. Errors are one line of text without position; objects are walked in
// the byte order of their member names, so the first foreign or mistyped member reported is the
// lowest name while a missing member is the first absent in declared order.
fdn::Result<AuthorityBundle> decode_authority_bundle(const fdn::json::Value& value);
fdn::Result<ChallengeReference> deserialize_challenge_reference(const fdn::json::Value& value);
fdn::Result<RequestBinding> deserialize_request_binding(const fdn::json::Value& value);
fdn::Result<ResourceBinding> deserialize_resource_binding(const fdn::json::Value& value);
fdn::Result<ExecutionClaim> deserialize_execution_claim(const fdn::json::Value& value);
fdn::Result<ToolHost> deserialize_tool_host(const fdn::json::Value& value);
fdn::Result<CapabilityGrant> deserialize_capability_grant(const fdn::json::Value& value);
// Takes the members of the object given as `workspaceLease`.
fdn::Result<CapabilityWorkspaceLease> deserialize_workspace_lease(const fdn::json::Object& members);

// A bundle header decoded: the parsed document, its canonical bytes (what the signature covers)
// and the record read from it.
struct DecodedBundle {
    fdn::json::Value document;
    std::string canonical_bytes;
    AuthorityBundle bundle;
};

// Header text to bundle. Refusals carry the texts the gate answers with (code CAPABILITY_BUNDLE_INVALID):
// "capability bundle is not valid base64url", "capability bundle is not valid JSON",
// "capability bundle shape is invalid: <reader error>".
fdn::Result<DecodedBundle> decode_bundle_header(std::string_view header_value);

// Signature header text to the 64 signature bytes (code CAPABILITY_SIGNATURE_INVALID):
// "capability signature is not valid base64url", "capability signature is not Ed25519".
fdn::Result<std::string> decode_signature_header(std::string_view header_value);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of the bundle's canonical bytes under
// the trusted key; an unreadable key is an error.
fdn::Result<bool> bundle_signature_valid(std::string_view public_key_pem, const DecodedBundle& bundle,
                                         std::string_view signature);

// Strict base64url without "=" padding, as both capability headers use it.
fdn::Result<std::string> decode_unpadded_base64url(std::string_view text);

}  // namespace rediru::capability
