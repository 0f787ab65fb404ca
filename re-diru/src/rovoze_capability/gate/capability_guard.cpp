/*
 * Wraps guarded routes in a gate that runs a handler only for a signed, bound and authorised
 * request, and closes a receipt over its reply. The signed headers are verified first, then the
 * body is read and tied to the bundle, and then the locked authorisation step stores a pending
 * receipt or supplies a reply of its own. The handler finds the proven facts in a request
 * extension. Its reply is recorded in the terminal receipt before it is sent, which is what a
 * later repeat of the request is answered from.
 */
#include <utility>

#include "foundation/crypto.hpp"
#include "foundation/time.hpp"
#include "rovoze_capability/gate/capability_api.hpp"
#include "rovoze_capability/gate/gate_checks.hpp"
#include "rovoze_capability/gate/receipts.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

namespace {

using fdn::http::Request;
using fdn::http::Response;
using fdn::http::Task;

// The checks that need neither the body nor authority state, in the gate's order: the signed bundle
// for this route, or the refusal. They run before the body is read, so that a request nobody signed
// never holds room among the bodies in progress; the headers checked later are present and readable.
fdn::Result<AuthorityBundle> verify_signed_head(const CapabilityApiContext& ctx, const Request& req) {
    const auto& authority = *ctx.authority;
    const auto& h = req.headers;
    auto bundle_text = TRY(require_header(h, "x-rovoze-capability-bundle"));
    auto signature_text = TRY(require_header(h, "x-rovoze-capability-signature"));
    auto key_id = TRY(require_header(h, "x-rovoze-capability-key-id"));
    auto action = TRY(require_header(h, "x-rovoze-capability-action"));

    auto decoded = TRY(decode_bundle_header(bundle_text));
    auto signature = TRY(decode_signature_header(signature_text));
    // A service without a key answers 503, as the fault is not the caller's; headers that are
    // missing or cannot be decoded have been refused before this.
    if (!authority.verifying_key)
        return fdn::fail("Rovoze capability public key is unavailable", 503, "CAPABILITY_AUTHORITY_UNCONFIGURED");
    auto bad_signature = [] {
        return fdn::fail("capability signature or trusted key id is invalid", 401, "CAPABILITY_SIGNATURE_INVALID");
    };
    // The key id must agree in both the header and the bundle. A wrong id gets the same answer as
    // a bad signature, so the reply does not tell which of them failed.
    if (key_id != authority.key_id || decoded.bundle.key_id != authority.key_id) return bad_signature();
    auto valid = fdn::ed25519_verify_raw(authority.verifying_key->raw, decoded.canonical_bytes, signature);
    // The outer result says whether the verification could be carried out, the inner one whether
    // the signature matched; both are needed.
    if (!valid || !*valid) return bad_signature();

    const AuthorityBundle& b = decoded.bundle;
    if (b.schema != kAuthorityBundleSchema || b.issuer != kAuthorityIssuer || b.audience != kAuthorityAudience ||
        b.action != action)
        return fdn::fail("capability issuer, audience, schema or action is invalid", 403, "CAPABILITY_AUTHORITY_INVALID");

    // The signed action must fit this method and path, so a bundle signed for one route cannot be
    // used on another.
    if (!scope_permits_route(req.method, req.path, b.action))
        return fdn::fail("capability action is not permitted on this exact route", 403, "CAPABILITY_ROUTE_DENIED");
    TRY(require_header(h, "idempotency-key"));
    for (const char* name : {"x-rovoze-tenant-id", "x-rovoze-account-id", "x-rovoze-project-id",
                             "x-rovoze-workspace-id", "x-rovoze-task-id"})
        TRY(require_header(h, name));
    return std::move(decoded.bundle);
}

// The checks that bind the signed bundle to this request's body and resource, in the gate's order.
fdn::Result<> verify_binding(const CapabilityApiContext& ctx, const Request& req, const AuthorityBundle& b,
                             std::string_view body) {
    const auto& h = req.headers;
    // The query string is part of what was signed, so changing one parameter changes the digest.
    // An empty target counts as `/`.
    const std::string path_with_query = req.target.empty() ? std::string("/") : req.target;
    const std::string digest = request_digest(req.method, path_with_query, body);
    auto idempotency_key = TRY(require_header(h, "idempotency-key"));
    // The digest is computed afresh from the request as received; the one in the bundle is only
    // compared with it.
    if (b.request.method != req.method || b.request.path != path_with_query || b.request.request_digest != digest ||
        b.request.idempotency_key != idempotency_key)
        return fdn::fail("method, path, body digest or idempotency binding changed", 403,
                         "CAPABILITY_REQUEST_DIGEST_MISMATCH");

    TRY(check_resource_binding(b));
    const std::pair<const char*, const std::string*> scope_headers[] = {
        {"x-rovoze-tenant-id", &b.resource.tenant_id},     {"x-rovoze-account-id", &b.resource.account_id},
        {"x-rovoze-project-id", &b.resource.project_id},   {"x-rovoze-workspace-id", &b.resource.workspace_id},
        {"x-rovoze-task-id", &b.resource.task_id},
    };
    // The scope headers must repeat the signed values exactly. The first one that differs is named
    // in the refusal.
    for (auto [name, signed_value] : scope_headers) {
        auto value = TRY(require_header(h, name));
        if (value != *signed_value)
            return fdn::fail(std::string(name) + " does not match the signed resource", 403, "CAPABILITY_SCOPE_MISMATCH");
    }

    TRY(check_authority_kind(b));
    const auto& c = b.execution_claim;
    auto binding_mismatch = [] {
        return fdn::fail("CapabilityGrant, ToolHost, WorkspaceLease and ExecutionClaim are not exact", 403,
                         "CAPABILITY_BINDING_MISMATCH");
    };
    if (c.tenant_id != b.resource.tenant_id || c.project_id != b.resource.project_id ||
        c.task_id != b.resource.task_id || c.workspace_id != b.resource.workspace_id)
        return binding_mismatch();
    // The lease, the tool host and the grant each carry their own copy of the claim binding; all
    // three must match the execution claim, so that parts of different bundles cannot be combined.
    if (!claim_binding_matches(b.workspace_lease.claim, c) || !claim_binding_matches(b.tool_host.claim, c) ||
        !claim_binding_matches(b.capability_grant.claim, c))
        return binding_mismatch();
    if (b.workspace_lease.schema != kCapabilityWorkspaceLeaseSchema || b.tool_host.schema != kToolHostSchema ||
        b.capability_grant.schema != kCapabilityGrantSchema)
        return binding_mismatch();
    if (b.tool_host.kind != "re-diru") return binding_mismatch();
    if (b.capability_grant.workspace_lease_id != b.workspace_lease.id ||
        b.capability_grant.tool_host_id != b.tool_host.id)
        return binding_mismatch();
    // The lists must hold this one action and nothing else: a grant for the action plus a second
    // capability is refused, not narrowed.
    const std::vector<std::string> only_action{b.action};
    if (b.tool_host.capabilities != only_action || b.capability_grant.capabilities != only_action)
        return binding_mismatch();
    // Either sign is enough to refuse: a state other than active, or a revocation time even where
    // the state still says active. This covers only what was signed; revocations recorded since
    // then are checked in the authorisation step.
    for (const ClaimBinding* binding : {&b.workspace_lease.claim, &b.tool_host.claim, &b.capability_grant.claim})
        if (binding->state != "active" || binding->revoked_at)
            return fdn::fail("signed capability object is not active", 403, "CAPABILITY_GRANT_REVOKED");

    auto issued_at = TRY(parse_capability_time(c.issued_at, "executionClaim.issuedAt"));
    auto expires_at = TRY(parse_capability_time(c.expires_at, "executionClaim.expiresAt"));
    TRY(check_capability_ttl(issued_at, expires_at, ctx.clock->now()));
    if (b.challenge.schema != kChallengeReferenceSchema)
        return fdn::fail("challenge schema is invalid", 403, "CAPABILITY_CHALLENGE_INVALID");
    TRY(check_write_body(b.action, body));
    return {};
}

// Expects an authorization without a reply, as only that one carries a receipt id and scope.
VerifiedCapabilityContext context_of(const AuthorityBundle& b, Authorization authorization) {
    const auto& res = b.resource;
    VerifiedCapabilityContext v;
    v.action = b.action;
    v.scope = std::move(authorization.scope);
    v.capability_grant_id = b.capability_grant.id;
    v.workspace_lease_id = b.workspace_lease.id;
    v.leases = b.workspace_lease.leases;
    // Built from the same five values as in the authorisation step. The re-check looks up the
    // lease epoch by this key, so a different recipe here would make it miss the record.
    v.stable_lease_key =
        stable_lease_key(res.tenant_id, res.project_id, res.task_id, res.workspace_id, b.workspace_lease.id);
    v.expires_at = b.execution_claim.expires_at;
    v.receipt_id = std::move(authorization.receipt_id);
    v.idempotency_key = b.request.idempotency_key;
    v.fencing_epoch = b.execution_claim.fencing_epoch;
    v.authority_kind = b.workspace_lease.authority_kind;
    return v;
}

// Gives the value only if each byte is a tab or printable ASCII; one byte such as 0xC3 makes the
// whole value absent. The unsigned type keeps bytes above 0x7F from comparing as negative numbers.
std::optional<std::string> recordable_content_type(const fdn::http::Headers& headers) {
    auto value = headers.get("content-type");
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    return std::string(*value);
}

// A handler that cannot tell whether its change took effect says so in the header, which wins over
// the status. Otherwise 200 to 299 is completed and the rest failed, so a 302 counts as failed.
std::string outcome_of(const Response& reply) {
    if (reply.headers.get("x-lw-capability-outcome") == std::optional<std::string_view>("indeterminate"))
        return "indeterminate";
    return reply.status >= 200 && reply.status <= 299 ? "completed" : "failed";
}

}  // namespace

fdn::http::Middleware capability_guard(std::shared_ptr<const CapabilityApiContext> ctx) {
    return [ctx = std::move(ctx)](Request& req, fdn::http::Next next) -> Task<Response> {
        // A request that cannot pass is refused before its body takes room that signed ones need.
        if (ctx->authority->configuration_error)
            co_return refusal_reply(503, "CAPABILITY_AUTHORITY_UNCONFIGURED", *ctx->authority->configuration_error);
        // Nothing is awaited up to here, so an unsigned request is turned away without its body
        // being read.
        auto bundle = verify_signed_head(*ctx, req);
        if (!bundle) co_return capability_error_reply(bundle.error());
        auto body = co_await req.body_within(kGateBodyBound);
        // No room among the bodies in progress says nothing about this one's size.
        if (!body && body.error().status == 503)
            co_return refusal_reply(503, "CAPABILITY_REQUEST_BODY_BUSY", body.error().text);
        if (!body)
            co_return refusal_reply(413, "CAPABILITY_REQUEST_TOO_LARGE",
                              "Rovoze capability request body exceeds the signed boundary");
        if (auto bound = verify_binding(*ctx, req, *bundle, *body); !bound)
            co_return capability_error_reply(bound.error());

        // From an authorization without a reply onwards, a pending receipt is stored, and until it
        // is closed a repeat of the request is refused as indeterminate.
        auto authorization = co_await authorize_capability_request(*ctx, *bundle);
        // A refusal or a replay goes out as it is: the handler does not run and no receipt is
        // closed.
        if (authorization.reply) co_return std::move(*authorization.reply);
        const std::string idempotency_key = bundle->request.idempotency_key;
        // Has to be set before the handler is called, which reads it through
        // extract_verified_capability_context.
        req.set_extension(context_of(*bundle, std::move(authorization)));

        Response reply = co_await next(req);
        std::optional<std::string> content_type = recordable_content_type(reply.headers);
        std::string outcome = outcome_of(reply);
        // A reply of exactly 16,777,216 bytes is kept; one byte more is replaced. The handler has
        // already run by then, so the outcome becomes indeterminate, not failed.
        if (reply.body.size() > kGateBodyBound) {
            // The handler's reply cannot be closed into the receipt; the gate's own reply takes its place.
            reply = refusal_reply(500, "CAPABILITY_RECEIPT_RESPONSE_UNREADABLE",
                            "handler response could not be closed into a terminal receipt");
            // Taken again because the reply is now a different one; the receipt must describe what
            // is really sent.
            content_type = recordable_content_type(reply.headers);
            outcome = "indeterminate";
        }
        // Closed before the reply is sent, so a caller that has seen the handler's result can
        // repeat the request and find it recorded.
        auto closed = co_await close_terminal_receipt(*ctx->authority, *ctx->clock, idempotency_key,
                                                      static_cast<std::uint16_t>(reply.status), reply.body,
                                                      std::move(content_type), std::move(outcome));
        // The handler's reply is withheld here even though its work may be done, since no terminal
        // receipt vouches for it.
        if (!closed) co_return capability_error_reply(closed.error());
        set_receipt_headers(reply.headers, *closed);
        co_return reply;
    };
}

// Returns a copy, so the handler's context does not depend on the request staying alive.
fdn::Result<VerifiedCapabilityContext> extract_verified_capability_context(const Request& req) {
    const auto* context = req.extension<VerifiedCapabilityContext>();
    if (!context)
        return fdn::fail(
            "Missing request extension: the handler needs a value of type "
            "`lw_base::rovoze_capability::VerifiedCapabilityContext`, which only the capability request gate provides",
            500);
    return *context;
}

fdn::http::Response missing_extension_rejection(const fdn::Error& error) {
    // An error without a status of its own, marked by 0, is answered as 500.
    return Response::text(error.status ? error.status : 500, error.text);
}

}  // namespace rediru::capability
