#include "rovoze_capability/model/bundle.hpp"

#include <array>
#include <utility>

#include "foundation/crypto.hpp"
#include "rovoze_capability/model/value_reading.hpp"

namespace rediru::capability {

using fdn::json::Object;
using fdn::json::Value;
using namespace detail;

namespace {

constexpr std::array<std::string_view, 5> kChallengeReferenceNames{"schema", "challengeId", "nonce", "issuedAt",
                                                                   "expiresAt"};
constexpr std::array<std::string_view, 4> kRequestBindingNames{"method", "path", "requestDigest", "idempotencyKey"};
constexpr std::array<std::string_view, 7> kResourceBindingNames{"tenantId",    "accountId",   "projectId",     "taskId",
                                                                "workspaceId", "resourceRef", "resourceDigest"};
constexpr std::array<std::string_view, 9> kExecutionClaimNames{
    "id", "tenantId", "projectId", "taskId", "workspaceId", "resourceDigest", "fencingEpoch", "issuedAt", "expiresAt"};
constexpr std::array<std::string_view, 12> kAuthorityBundleNames{
    "schema",  "issuer",   "audience",       "keyId",          "action",   "challenge",
    "request", "resource", "executionClaim", "workspaceLease", "toolHost", "capabilityGrant"};
constexpr std::array<std::string_view, 11> kClaimBindingNames{
    "tenantId",     "projectId", "taskId",    "workspaceId", "resourceDigest", "claimId",
    "fencingEpoch", "issuedAt",  "expiresAt", "state",       "revokedAt"};
constexpr std::array<std::string_view, 2> kPhysicalLeaseNames{"leaseId", "fencingEpoch"};
constexpr std::array<std::string_view, 3> kAuthorityKindNames{"physical-lease", "mount-bootstrap", "lease-set"};

std::size_t index_of(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return names.size();
}

// Members of a flattened record that are not its own, in walk order, until the claim binding takes its.
using SetAside = std::vector<std::pair<std::string, const Value*>>;

fdn::Result<ClaimBinding> decode_claim_binding(SetAside& set_aside) {
    ClaimBinding c;
    std::array<bool, 11> seen{};
    for (auto it = set_aside.begin(); it != set_aside.end();) {
        std::size_t i = index_of(kClaimBindingNames, it->first);
        if (i == kClaimBindingNames.size()) {
            ++it;
            continue;
        }
        const Value& v = *it->second;
        switch (i) {
            case 0: c.tenant_id = TRY(read_text(v)); break;
            case 1: c.project_id = TRY(read_text(v)); break;
            case 2: c.task_id = TRY(read_text(v)); break;
            case 3: c.workspace_id = TRY(read_text(v)); break;
            case 4: c.resource_digest = TRY(read_text(v)); break;
            case 5: c.claim_id = TRY(read_text(v)); break;
            case 6: c.fencing_epoch = TRY(read_u64(v)); break;
            case 7: c.issued_at = TRY(read_text(v)); break;
            case 8: c.expires_at = TRY(read_text(v)); break;
            case 9: c.state = TRY(read_text(v)); break;
            case 10: c.revoked_at = TRY(read_optional_text(v)); break;
        }
        seen[i] = true;
        it = set_aside.erase(it);
    }
    for (std::size_t i = 0; i < 10; ++i)
        if (!seen[i]) return fdn::fail(missing_field(kClaimBindingNames[i]));
    return c;
}

fdn::Result<void> no_left_over(const SetAside& set_aside) {
    if (!set_aside.empty()) return fdn::fail("unknown field `" + set_aside.front().first + "`");
    return {};
}

// The first of the first `required` names that was not seen, in declared order.
template <std::size_t N>
fdn::Result<void> first_missing(const std::array<std::string_view, N>& names, const std::array<bool, N>& seen,
                                std::size_t required) {
    for (std::size_t i = 0; i < required; ++i)
        if (!seen[i]) return fdn::fail(missing_field(names[i]));
    return {};
}

// A flattened record: its own members read through `read(index, value)`, the claim binding from the
// rest. The first `required` own members must be there, and no member may be left over.
template <std::size_t N, class Read>
fdn::Result<ClaimBinding> read_bound_record(const Object& members, const std::array<std::string_view, N>& own,
                                            std::size_t required, Read read) {
    std::array<bool, N> seen{};
    SetAside set_aside;
    for (const auto& [name, m] : members) {
        const std::size_t i = index_of(own, name);
        if (i == N) {
            set_aside.emplace_back(name, &m);
            continue;
        }
        TRY(read(i, m));
        seen[i] = true;
    }
    TRY(first_missing(own, seen, required));
    ClaimBinding claim = TRY(decode_claim_binding(set_aside));
    TRY(no_left_over(set_aside));
    return claim;
}

fdn::Result<AuthorityKind> read_authority_kind(const Value& v) {
    auto by_name = [](std::string_view word) -> fdn::Result<AuthorityKind> {
        std::size_t i = index_of(kAuthorityKindNames, word);
        if (i == kAuthorityKindNames.size())
            return fdn::fail("unknown variant `" + std::string(word) +
                             "`, expected one of `physical-lease`, `mount-bootstrap`, `lease-set`");
        return static_cast<AuthorityKind>(i);
    };
    if (v.is_string()) return by_name(v.as_string());
    if (v.is_object()) {
        const auto& members = v.as_object();
        if (members.size() != 1) return fdn::fail("invalid value: map, expected map with a single key");
        const auto& [word, unit] = *members.begin();
        AuthorityKind kind = TRY(by_name(word));
        if (!unit.is_null()) return fdn::fail(invalid_type(unit, "unit"));
        return kind;
    }
    return fdn::fail(invalid_type(v, "string or map"));
}

fdn::Result<PhysicalLeaseAuthority> read_physical_lease(const Value& v) {
    PhysicalLeaseAuthority lease;
    if (!v.is_object() && !v.is_array()) return fdn::fail(invalid_type(v, "struct PhysicalLeaseAuthority"));
    TRY(read_strict_record(v, "PhysicalLeaseAuthority", kPhysicalLeaseNames,
                           [&](std::size_t i, const Value& m) -> fdn::Result<void> {
                               if (i == 0)
                                   lease.lease_id = TRY(read_text(m));
                               else
                                   lease.fencing_epoch = TRY(read_u64(m));
                               return {};
                           }));
    return lease;
}

fdn::Result<std::vector<PhysicalLeaseAuthority>> read_leases(const Value& v) {
    if (!v.is_array()) return fdn::fail(invalid_type(v, "a sequence"));
    std::vector<PhysicalLeaseAuthority> out;
    for (const auto& e : v.as_array()) out.push_back(TRY(read_physical_lease(e)));
    return out;
}

}  // namespace

std::string_view authority_kind_name(AuthorityKind kind) { return kAuthorityKindNames[static_cast<std::size_t>(kind)]; }

fdn::Result<ChallengeReference> deserialize_challenge_reference(const Value& value) {
    ChallengeReference r;
    std::string* fields[] = {&r.schema, &r.challenge_id, &r.nonce, &r.issued_at, &r.expires_at};
    TRY(read_strict_record(value, "ChallengeReference", kChallengeReferenceNames,
                           [&](std::size_t i, const Value& m) -> fdn::Result<void> {
                               *fields[i] = TRY(read_text(m));
                               return {};
                           }));
    return r;
}

fdn::Result<RequestBinding> deserialize_request_binding(const Value& value) {
    RequestBinding r;
    std::string* fields[] = {&r.method, &r.path, &r.request_digest, &r.idempotency_key};
    TRY(read_strict_record(value, "RequestBinding", kRequestBindingNames,
                           [&](std::size_t i, const Value& m) -> fdn::Result<void> {
                               *fields[i] = TRY(read_text(m));
                               return {};
                           }));
    return r;
}

fdn::Result<ResourceBinding> deserialize_resource_binding(const Value& value) {
    ResourceBinding r;
    std::string* fields[] = {&r.tenant_id,    &r.account_id,   &r.project_id,     &r.task_id,
                             &r.workspace_id, &r.resource_ref, &r.resource_digest};
    TRY(read_strict_record(value, "ResourceBinding", kResourceBindingNames,
                           [&](std::size_t i, const Value& m) -> fdn::Result<void> {
                               *fields[i] = TRY(read_text(m));
                               return {};
                           }));
    return r;
}

fdn::Result<ExecutionClaim> deserialize_execution_claim(const Value& value) {
    ExecutionClaim r;
    std::string* fields[] = {&r.id,   &r.tenant_id, &r.project_id, &r.task_id, &r.workspace_id, &r.resource_digest,
                             nullptr, &r.issued_at, &r.expires_at};
    TRY(read_strict_record(value, "ExecutionClaim", kExecutionClaimNames,
                           [&](std::size_t i, const Value& m) -> fdn::Result<void> {
                               if (i == 6)
                                   r.fencing_epoch = TRY(read_u64(m));
                               else
                                   *fields[i] = TRY(read_text(m));
                               return {};
                           }));
    return r;
}

fdn::Result<ToolHost> deserialize_tool_host(const Value& value) {
    if (!value.is_object()) return fdn::fail(invalid_type(value, "struct ToolHost"));
    constexpr std::array<std::string_view, 4> own{"schema", "id", "kind", "capabilities"};
    ToolHost r;
    r.claim = TRY(read_bound_record(value.as_object(), own, own.size(), [&r](std::size_t i, const Value& m) -> fdn::Result<void> {
        switch (i) {
            case 0: r.schema = TRY(read_text(m)); break;
            case 1: r.id = TRY(read_text(m)); break;
            case 2: r.kind = TRY(read_text(m)); break;
            case 3: r.capabilities = TRY(read_text_list(m)); break;
        }
        return {};
    }));
    return r;
}

fdn::Result<CapabilityGrant> deserialize_capability_grant(const Value& value) {
    if (!value.is_object()) return fdn::fail(invalid_type(value, "struct CapabilityGrant"));
    constexpr std::array<std::string_view, 5> own{"schema", "id", "workspaceLeaseId", "toolHostId", "capabilities"};
    CapabilityGrant r;
    r.claim = TRY(read_bound_record(value.as_object(), own, own.size(), [&r](std::size_t i, const Value& m) -> fdn::Result<void> {
        switch (i) {
            case 0: r.schema = TRY(read_text(m)); break;
            case 1: r.id = TRY(read_text(m)); break;
            case 2: r.workspace_lease_id = TRY(read_text(m)); break;
            case 3: r.tool_host_id = TRY(read_text(m)); break;
            case 4: r.capabilities = TRY(read_text_list(m)); break;
        }
        return {};
    }));
    return r;
}

fdn::Result<CapabilityWorkspaceLease> deserialize_workspace_lease(const Object& members) {
    // `leases` is never missing: absent, it is the empty list.
    constexpr std::array<std::string_view, 4> own{"schema", "id", "authorityKind", "leases"};
    CapabilityWorkspaceLease r;
    r.claim = TRY(read_bound_record(members, own, 3, [&r](std::size_t i, const Value& m) -> fdn::Result<void> {
        switch (i) {
            case 0: r.schema = TRY(read_text(m)); break;
            case 1: r.id = TRY(read_text(m)); break;
            case 2: r.authority_kind = TRY(read_authority_kind(m)); break;
            case 3: r.leases = TRY(read_leases(m)); break;
        }
        return {};
    }));
    return r;
}

fdn::Result<AuthorityBundle> decode_authority_bundle(const Value& value) {
    AuthorityBundle b;
    std::string* texts[] = {&b.schema, &b.issuer, &b.audience, &b.key_id, &b.action};
    TRY(read_strict_record(value, "AuthorityBundle", kAuthorityBundleNames,
                           [&](std::size_t i, const Value& m) -> fdn::Result<void> {
                               switch (i) {
                               case 5: b.challenge = TRY(deserialize_challenge_reference(m)); break;
                               case 6: b.request = TRY(deserialize_request_binding(m)); break;
                               case 7: b.resource = TRY(deserialize_resource_binding(m)); break;
                               case 8: b.execution_claim = TRY(deserialize_execution_claim(m)); break;
                               case 9:
                                       if (!m.is_object()) return fdn::fail(invalid_type(m, "struct WorkspaceLease"));
                                       b.workspace_lease = TRY(deserialize_workspace_lease(m.as_object()));
                                       break;
                               case 10: b.tool_host = TRY(deserialize_tool_host(m)); break;
                               case 11: b.capability_grant = TRY(deserialize_capability_grant(m)); break;
                                   default: *texts[i] = TRY(read_text(m)); break;
                               }
                               return {};
                           }));
    return b;
}

fdn::Result<std::string> decode_unpadded_base64url(std::string_view text) {
    if (text.size() % 4 == 1) return fdn::fail("invalid base64url length");
    for (unsigned char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return fdn::fail("invalid base64url character");
    }
    return fdn::base64url_decode(text);
}

fdn::Result<DecodedBundle> decode_bundle_header(std::string_view header_value) {
    constexpr const char* kCode = "CAPABILITY_BUNDLE_INVALID";
    auto bytes = decode_unpadded_base64url(header_value);
    if (!bytes) return fdn::fail("capability bundle is not valid base64url", 401, kCode);
    auto document = fdn::json::parse(*bytes, fdn::json::Input::Bytes);
    if (!document) return fdn::fail("capability bundle is not valid JSON", 401, kCode);
    auto bundle = decode_authority_bundle(*document);
    if (!bundle) return fdn::fail("capability bundle shape is invalid: " + bundle.error().text, 401, kCode);
    DecodedBundle out;
    out.canonical_bytes = fdn::json::canonical_bytes(*document);
    out.document = std::move(*document);
    out.bundle = std::move(*bundle);
    return out;
}

fdn::Result<std::string> decode_signature_header(std::string_view header_value) {
    constexpr const char* kCode = "CAPABILITY_SIGNATURE_INVALID";
    auto bytes = decode_unpadded_base64url(header_value);
    if (!bytes) return fdn::fail("capability signature is not valid base64url", 401, kCode);
    if (bytes->size() != 64) return fdn::fail("capability signature is not Ed25519", 401, kCode);
    return std::move(*bytes);
}

fdn::Result<bool> bundle_signature_valid(std::string_view public_key_pem, const DecodedBundle& bundle,
                                         std::string_view signature) {
    return fdn::ed25519_verify(public_key_pem, bundle.canonical_bytes, signature);
}

}  // namespace rediru::capability
