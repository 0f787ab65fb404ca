#pragma once
// The signed capability bundle and the records it is made of. A bundle arrives base64url-encoded in
// a request header; it is parsed into a JSON value first, the record is read from that value, and
// the signature covers the canonical bytes of the value itself (not of the record), so member order,
// whitespace and escapes of the sender's document never matter to the signature.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/json_record.hpp"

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

// ---- record tables --------------------------------------------------------------------------
// The bundle is read from its parsed value (fdn::json::record_from_value): objects are walked in
// the byte order of their member names, so the first foreign or mistyped member reported is the
// lowest name while a missing member is the first absent in declared order. Errors are one line of
// text without position.

// `authorityKind`: one of the three words, or a map of one of them to null.
fdn::json::ParseResult<void> read_authority_kind(fdn::json::Reader& r, AuthorityKind& kind);
void write_authority_kind(fdn::json::Writer& w, const AuthorityKind& kind);

namespace json_tables {
using fdn::json::member;
using fdn::json::record;
using fdn::json::Strict;

inline constexpr auto kChallengeReference = [] {
    using R = ChallengeReference;
    return record<R>("ChallengeReference", Strict, member<&R::schema>("schema"),
                     member<&R::challenge_id>("challengeId"), member<&R::nonce>("nonce"),
                     member<&R::issued_at>("issuedAt"), member<&R::expires_at>("expiresAt"));
}();

inline constexpr auto kRequestBinding = [] {
    using R = RequestBinding;
    return record<R>("RequestBinding", Strict, member<&R::method>("method"), member<&R::path>("path"),
                     member<&R::request_digest>("requestDigest"), member<&R::idempotency_key>("idempotencyKey"));
}();

inline constexpr auto kResourceBinding = [] {
    using R = ResourceBinding;
    return record<R>("ResourceBinding", Strict, member<&R::tenant_id>("tenantId"),
                     member<&R::account_id>("accountId"), member<&R::project_id>("projectId"),
                     member<&R::task_id>("taskId"), member<&R::workspace_id>("workspaceId"),
                     member<&R::resource_ref>("resourceRef"), member<&R::resource_digest>("resourceDigest"));
}();

inline constexpr auto kExecutionClaim = [] {
    using R = ExecutionClaim;
    return record<R>("ExecutionClaim", Strict, member<&R::id>("id"), member<&R::tenant_id>("tenantId"),
                     member<&R::project_id>("projectId"), member<&R::task_id>("taskId"),
                     member<&R::workspace_id>("workspaceId"), member<&R::resource_digest>("resourceDigest"),
                     member<&R::fencing_epoch>("fencingEpoch"), member<&R::issued_at>("issuedAt"),
                     member<&R::expires_at>("expiresAt"));
}();

// Read only as the flattened part of the three records that carry it.
inline constexpr auto kClaimBinding = [] {
    using R = ClaimBinding;
    return record<R>("ClaimBinding", Strict, member<&R::tenant_id>("tenantId"), member<&R::project_id>("projectId"),
                     member<&R::task_id>("taskId"), member<&R::workspace_id>("workspaceId"),
                     member<&R::resource_digest>("resourceDigest"), member<&R::claim_id>("claimId"),
                     member<&R::fencing_epoch>("fencingEpoch"), member<&R::issued_at>("issuedAt"),
                     member<&R::expires_at>("expiresAt"), member<&R::state>("state"),
                     member<&R::revoked_at>("revokedAt"));
}();

inline constexpr auto kPhysicalLeaseAuthority = [] {
    using R = PhysicalLeaseAuthority;
    return record<R>("PhysicalLeaseAuthority", Strict, member<&R::lease_id>("leaseId"),
                     member<&R::fencing_epoch>("fencingEpoch"));
}();

// `leases` is never missing: absent, it is the empty list.
inline constexpr auto kCapabilityWorkspaceLease = [] {
    using R = CapabilityWorkspaceLease;
    return record<R>("WorkspaceLease", Strict, member<&R::schema>("schema"), member<&R::id>("id"),
                     fdn::json::custom<&R::authority_kind, &read_authority_kind, &write_authority_kind>("authorityKind"),
                     member<&R::leases>("leases", kPhysicalLeaseAuthority).defaulted(),
                     fdn::json::flatten<&R::claim>(kClaimBinding));
}();

inline constexpr auto kToolHost = [] {
    using R = ToolHost;
    return record<R>("ToolHost", Strict, member<&R::schema>("schema"), member<&R::id>("id"),
                     member<&R::kind>("kind"), member<&R::capabilities>("capabilities"),
                     fdn::json::flatten<&R::claim>(kClaimBinding));
}();

inline constexpr auto kCapabilityGrant = [] {
    using R = CapabilityGrant;
    return record<R>("CapabilityGrant", Strict, member<&R::schema>("schema"), member<&R::id>("id"),
                     member<&R::workspace_lease_id>("workspaceLeaseId"), member<&R::tool_host_id>("toolHostId"),
                     member<&R::capabilities>("capabilities"), fdn::json::flatten<&R::claim>(kClaimBinding));
}();

inline constexpr auto kAuthorityBundle = [] {
    using R = AuthorityBundle;
    return record<R>("AuthorityBundle", Strict, member<&R::schema>("schema"), member<&R::issuer>("issuer"),
                     member<&R::audience>("audience"), member<&R::key_id>("keyId"), member<&R::action>("action"),
                     member<&R::challenge>("challenge", kChallengeReference),
                     member<&R::request>("request", kRequestBinding),
                     member<&R::resource>("resource", kResourceBinding),
                     member<&R::execution_claim>("executionClaim", kExecutionClaim),
                     member<&R::workspace_lease>("workspaceLease", kCapabilityWorkspaceLease),
                     member<&R::tool_host>("toolHost", kToolHost),
                     member<&R::capability_grant>("capabilityGrant", kCapabilityGrant));
}();
}  // namespace json_tables

constexpr const auto& json_table(std::type_identity<ChallengeReference>) { return json_tables::kChallengeReference; }
constexpr const auto& json_table(std::type_identity<RequestBinding>) { return json_tables::kRequestBinding; }
constexpr const auto& json_table(std::type_identity<ResourceBinding>) { return json_tables::kResourceBinding; }
constexpr const auto& json_table(std::type_identity<ExecutionClaim>) { return json_tables::kExecutionClaim; }
constexpr const auto& json_table(std::type_identity<ClaimBinding>) { return json_tables::kClaimBinding; }
constexpr const auto& json_table(std::type_identity<PhysicalLeaseAuthority>) {
    return json_tables::kPhysicalLeaseAuthority;
}
constexpr const auto& json_table(std::type_identity<CapabilityWorkspaceLease>) {
    return json_tables::kCapabilityWorkspaceLease;
}
constexpr const auto& json_table(std::type_identity<ToolHost>) { return json_tables::kToolHost; }
constexpr const auto& json_table(std::type_identity<CapabilityGrant>) { return json_tables::kCapabilityGrant; }
constexpr const auto& json_table(std::type_identity<AuthorityBundle>) { return json_tables::kAuthorityBundle; }

// One bundle record read from its parsed value, the error as its one line of text: the reader of
// every record of the bundle (decode_bundle_record<ToolHost>, ...).
template <fdn::json::Tabled T>
fdn::Result<T> decode_bundle_record(const fdn::json::Value& value) {
    auto r = fdn::json::decode_value<T>(value);
    if (!r) return fdn::fail(r.error().text());
    return std::move(*r);
}

inline fdn::Result<AuthorityBundle> decode_authority_bundle(const fdn::json::Value& value) {
    return decode_bundle_record<AuthorityBundle>(value);
}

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
