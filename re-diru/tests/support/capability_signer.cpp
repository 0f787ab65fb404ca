/*
 * Signs requests the way the service's capability check expects them. A caller fills a
 * SignedRequest, gets a challenge for it with challenge_for, and send puts the request on the wire
 * with its signed headers. The bundle, a JSON document naming the request, its scope, claim,
 * lease, tool host and grant, is signed over its canonical bytes. The same digest functions serve
 * the challenge request and the bundle, so the two agree as long as the request does not change in
 * between.
 */
#include "support/capability_signer.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "foundation/crypto.hpp"
#include "rovoze_capability/model/digests.hpp"

namespace rediru::testing {

using fdn::json::Value;

// Both halves of the key are written to the folder, the private one so that load can make an equal
// signer from it later.
CapabilitySigner::CapabilitySigner(const std::filesystem::path& folder, std::string key_id)
    : key_id_(std::move(key_id)) {
    auto pair = fdn::ed25519_generate();
    if (!pair) throw std::runtime_error("ed25519_generate: " + pair.error().text);
    private_pem_ = pair->private_pem;
    public_key_path_ = (folder / "rovoze-capability.pub.pem").string();
    // The temporary stream closes here, so a service started afterwards can read the whole key.
    std::ofstream(public_key_path_, std::ios::binary) << pair->public_pem;
    std::ofstream((folder / "rovoze-capability.key.pem").string(), std::ios::binary) << pair->private_pem;
}

CapabilitySigner CapabilitySigner::load(const std::filesystem::path& folder, std::string key_id) {
    CapabilitySigner s;
    s.key_id_ = std::move(key_id);
    s.public_key_path_ = (folder / "rovoze-capability.pub.pem").string();
    std::ifstream in((folder / "rovoze-capability.key.pem").string(), std::ios::binary);
    s.private_pem_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened also reads as empty, so this covers a missing key too.
    if (s.private_pem_.empty()) throw std::runtime_error("no signing key in " + folder.string());
    return s;
}

std::string CapabilitySigner::request_digest_of(const SignedRequest& req) {
    return capability::request_digest(req.method, req.target, req.body);
}

// Covers the scope and the action but not the method, target or body. The last argument must stay
// the same text as resourceRef in the bundle, for example "re-diru:w1:" followed by the action.
std::string CapabilitySigner::resource_digest_of(const SignedRequest& req) {
    return capability::resource_digest(req.tenant_id, req.project_id, req.task_id, req.workspace_id, req.action,
                                       "re-diru:" + req.workspace_id + ":" + req.action);
}

// The challenge members are copied from req, so challenge_for has to have filled them before. A
// caller may alter the returned document before it is signed.
Value CapabilitySigner::bundle_document(const SignedRequest& req, const std::string& key_id) {
    // Read once, so that the default times lie exactly 120 seconds apart and are the same in every
    // object that carries them. A given issued_at does not move the default expiry, which still
    // counts from now.
    const auto now = fdn::now();
    const std::string issued = req.issued_at.value_or(fdn::utc_offset_rfc3339(now));
    const std::string expires = req.expires_at.value_or(fdn::utc_offset_rfc3339(now + std::chrono::seconds(120)));
    const std::string resource_digest = resource_digest_of(req);
    // The claim members each of the three signed objects carries inline.
    auto with_claim = [&](Value c) {
        c.set("tenantId", req.tenant_id).set("projectId", req.project_id).set("taskId", req.task_id);
        c.set("workspaceId", req.workspace_id).set("resourceDigest", resource_digest).set("claimId", req.claim_id);
        c.set("fencingEpoch", req.fencing_epoch).set("issuedAt", issued).set("expiresAt", expires);
        c.set("state", "active").set("revokedAt", nullptr);
        return c;
    };
    Value b = Value::object();
    b.set("schema", "rovoze.capability-authority.v1").set("issuer", "rovoze-control-plane").set("audience", "re-diru");
    b.set("keyId", key_id).set("action", req.action);
    Value challenge = Value::object();
    challenge.set("schema", "re-diru.capability-challenge.v1").set("challengeId", req.challenge.challenge_id);
    challenge.set("nonce", req.challenge.nonce).set("issuedAt", req.challenge.issued_at);
    challenge.set("expiresAt", req.challenge.expires_at);
    b.set("challenge", std::move(challenge));
    Value request = Value::object();
    request.set("method", req.method).set("path", req.target).set("requestDigest", request_digest_of(req));
    request.set("idempotencyKey", req.idempotency_key);
    b.set("request", std::move(request));
    Value resource = Value::object();
    resource.set("tenantId", req.tenant_id).set("accountId", req.account_id).set("projectId", req.project_id);
    resource.set("taskId", req.task_id).set("workspaceId", req.workspace_id);
    resource.set("resourceRef", "re-diru:" + req.workspace_id + ":" + req.action).set("resourceDigest", resource_digest);
    b.set("resource", std::move(resource));
    // The claim itself is built apart from with_claim: its id stands under "id" instead of
    // "claimId", and it has no state or revokedAt.
    Value exec = Value::object();
    exec.set("id", req.claim_id).set("tenantId", req.tenant_id).set("projectId", req.project_id);
    exec.set("taskId", req.task_id).set("workspaceId", req.workspace_id).set("resourceDigest", resource_digest);
    exec.set("fencingEpoch", req.fencing_epoch).set("issuedAt", issued).set("expiresAt", expires);
    b.set("executionClaim", std::move(exec));
    Value leases = Value::array();
    // Without entries in req.leases the member is still there, as an empty array.
    for (const auto& [id, epoch] : req.leases) {
        Value l = Value::object();
        l.set("leaseId", id).set("fencingEpoch", epoch);
        leases.push(std::move(l));
    }
    Value lease = Value::object();
    lease.set("schema", "rovoze.capability-workspace-lease.v1").set("id", req.workspace_lease_id);
    lease.set("authorityKind", req.authority_kind).set("leases", std::move(leases));
    b.set("workspaceLease", with_claim(std::move(lease)));
    Value caps = Value::array();
    // The tool host and the grant both list just this one action; caps is copied into each, not
    // moved, because it is used twice.
    caps.push(req.action);
    Value host = Value::object();
    host.set("schema", "rovoze.capability-tool-host.v1").set("id", req.tool_host_id).set("kind", "re-diru");
    host.set("capabilities", caps);
    b.set("toolHost", with_claim(std::move(host)));
    Value grant = Value::object();
    grant.set("schema", "rovoze.capability-grant.v1").set("id", req.grant_id);
    grant.set("workspaceLeaseId", req.workspace_lease_id).set("toolHostId", req.tool_host_id);
    grant.set("capabilities", caps);
    b.set("capabilityGrant", with_claim(std::move(grant)));
    return b;
}

// The digests tie the challenge to one request. Changing its method, target, body, action or scope
// afterwards makes the bundle's digests differ from those sent here.
std::string CapabilitySigner::challenge_request_body(const SignedRequest& req) {
    Value v = Value::object();
    v.set("schema", "rovoze.capability-challenge-request.v1").set("audience", "re-diru").set("action", req.action);
    v.set("requestDigest", request_digest_of(req)).set("resourceDigest", resource_digest_of(req));
    return fdn::json::to_compact(v);
}

// Throws when the service does not answer 201 or answers something other than JSON, with the reply
// text in the message. The result still has to be stored in req.challenge by the caller.
ChallengeRef CapabilitySigner::challenge_for(std::uint16_t port, const SignedRequest& req) const {
    auto reply = http_request(port, "POST", "/api/rovoze/capability/challenges",
                              {{"Content-Type", "application/json"}}, challenge_request_body(req));
    if (reply.status != 201) throw std::runtime_error("challenge refused: " + reply.body);
    auto v = fdn::json::parse(reply.body);
    if (!v) throw std::runtime_error("challenge reply is not JSON: " + reply.body);
    // All four members must be present as text, since they are read without a check.
    return {v->find("challengeId")->as_string(), v->find("nonce")->as_string(), v->find("issuedAt")->as_string(),
            v->find("expiresAt")->as_string()};
}

std::string CapabilitySigner::signature_of(const Value& bundle) const {
    // Signed over the canonical form while the header carries the compact one, so the order in
    // which members were set does not affect the signature.
    auto sig = fdn::ed25519_sign(private_pem_, fdn::json::canonical_bytes(bundle));
    if (!sig) throw std::runtime_error("ed25519_sign: " + sig.error().text);
    return *sig;
}

// The signature is made from the bundle as passed, but the action, scope and idempotency headers
// come from req. A bundle altered in one of these therefore carries a valid signature and
// disagrees with its headers.
HeaderList CapabilitySigner::headers(const SignedRequest& req, const Value& bundle) const {
    return {
        {"x-rovoze-capability-bundle", fdn::base64url_encode(fdn::json::to_compact(bundle), false)},
        {"x-rovoze-capability-signature", fdn::base64url_encode(signature_of(bundle), false)},
        {"x-rovoze-capability-key-id", key_id_},
        {"x-rovoze-capability-action", req.action},
        {"idempotency-key", req.idempotency_key},
        {"x-rovoze-tenant-id", req.tenant_id},
        {"x-rovoze-account-id", req.account_id},
        {"x-rovoze-project-id", req.project_id},
        {"x-rovoze-workspace-id", req.workspace_id},
        {"x-rovoze-task-id", req.task_id},
    };
}

HttpReply CapabilitySigner::send(std::uint16_t port, const SignedRequest& req) const {
    return send(port, req, headers(req));
}

HttpReply CapabilitySigner::send(std::uint16_t port, const SignedRequest& req, const HeaderList& h) const {
    // A copy, so the caller's list can be sent again unchanged.
    HeaderList all = h;
    std::optional<std::string> body;
    // Other methods go out without a body or content type. The request digest still covers
    // req.body, so it must be empty for them if the digest is to match what is sent.
    if (req.method == "POST") {
        all.emplace_back("Content-Type", "application/json");
        body = req.body;
    }
    return http_request(port, req.method, req.target, all, body);
}

// Names are compared exactly, with case. Only the first match is changed, and a name not in the
// list is added at the end.
void replace_header(HeaderList& headers, const std::string& name, const std::string& value) {
    for (auto& [n, v] : headers)
        if (n == name) {
            v = value;
            return;
        }
    headers.emplace_back(name, value);
}

}  // namespace rediru::testing
