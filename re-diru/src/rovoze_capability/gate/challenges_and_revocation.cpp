/*
 * Two handlers that change the authority state: one issues a short-lived challenge bound to an
 * action and two digests, the other records a grant as revoked. Both check the request before they
 * take the state lock, edit through lock.change() and report success only once lock.commit() has
 * succeeded. Issuing also keeps the challenge map bounded, by sweeping expired entries and then
 * evicting the oldest. Revoking depends on the verified context attached to the request and
 * refuses when there is none.
 */
#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/crypto.hpp"
#include "foundation/text.hpp"
#include "foundation/time.hpp"
#include "rovoze_capability/gate/capability_api.hpp"
#include "rovoze_capability/gate/gate_checks.hpp"
#include "rovoze_capability/state/request_bodies.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

namespace {

using fdn::http::Request;
using fdn::http::Response;
using fdn::http::Task;
using fdn::json::Value;

inline constexpr std::string_view kChallengeRequestSchema = "rovoze.capability-challenge-request.v1";
// The map never holds more than this after an insert: at 4096 entries cap_challenges removes one,
// leaving 4095 and room for the new record.
inline constexpr std::size_t kChallengeCap = 4096;

// Uppercase hex is refused, so a digest has just one spelling and can be compared as plain text.
bool lower_hex_digest(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Unconsumed challenges past their expiry (or with an unreadable one) go; consumed ones stay.
void sweep_expired_challenges(ChallengeMap& challenges, const Clock& clock) {
    std::erase_if(challenges, [&](const auto& entry) {
        const auto& record = entry.second;
        if (record.receipt_id) return false;
        auto expires = fdn::parse_rfc3339(record.expires_at);
        // The expiry must be strictly later than now to keep a challenge; one that expires at this
        // very instant is removed.
        return !expires || !(expires->instant > clock.now());
    });
}

// Oldest first by issue text, then by id, until there is room for one more.
void cap_challenges(ChallengeMap& challenges) {
    while (challenges.size() >= kChallengeCap) {
        auto oldest = std::ranges::min_element(challenges, [](const auto& a, const auto& b) {
            // Comparing text gives time order for times written by authority_time_text: they are
            // all UTC, and "+" sorts before "." and before digits, so "12:00:05+00:00" comes ahead
            // of "12:00:05.123+00:00". The id breaks ties, which makes the choice definite.
            return std::tie(a.second.issued_at, a.first) < std::tie(b.second.issued_at, b.first);
        });
        challenges.erase(oldest);
    }
}

Value challenge_reply_value(const ChallengeRecord& r) {
    Value v = Value::object();
    v.set("action", r.action);
    v.set("challengeId", r.challenge_id);
    v.set("expiresAt", r.expires_at);
    v.set("issuedAt", r.issued_at);
    v.set("nonce", r.nonce);
    v.set("requestDigest", r.request_digest);
    v.set("resourceDigest", r.resource_digest);
    v.set("schema", r.schema);
    return v;
}

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // Each round steps over one lead byte and then its continuation bytes (10xxxxxx), so the cut
    // never splits a character. For "aéb" and n = 2, i goes 0, 1, 3 and the result is the three
    // bytes of "aé". Text shorter than n comes back whole.
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

}  // namespace

fdn::http::Handler issue_challenge(std::shared_ptr<const CapabilityApiContext> ctx) {
    return [ctx = std::move(ctx)](Request& req) -> Task<Response> {
        auto body = co_await read_challenge_request_body(req);
        // No room among the bodies in progress says nothing about this body: it is answered like the
        // gate's own busy refusal, in the capability form of every route under the prefix.
        if (!body && body.error().status == 503)
            co_return refusal_reply(503, "CAPABILITY_REQUEST_BODY_BUSY", body.error().text);
        if (!body) co_return fdn::http::body_rejection(body.error());
        const auto& authority = *ctx->authority;
        // Tested after the body has been read, so an unreadable body gets its own rejection even
        // while the authority is unconfigured.
        if (authority.configuration_error)
            co_return refusal_reply(503, "CAPABILITY_AUTHORITY_UNCONFIGURED", *authority.configuration_error);
        if (body->schema != kChallengeRequestSchema || body->audience != kAuthorityAudience ||
            !is_known_action(body->action) || !lower_hex_digest(body->request_digest) ||
            !lower_hex_digest(body->resource_digest))
            co_return refusal_reply(400, "CAPABILITY_CHALLENGE_REQUEST_INVALID",
                              "challenge request schema, audience, action and digests must be exact");

        // One clock reading serves both times, so the challenge lives exactly 180 seconds: issued
        // at 12:00:00, it expires at 12:03:00.
        const auto issued = ctx->clock->now();
        ChallengeRecord record;
        record.schema = std::string(kChallengeRecordSchema);
        record.challenge_id = "lch_" + fdn::uuid_v4_simple();
        record.nonce = fdn::uuid_v4_simple();
        record.action = body->action;
        record.request_digest = body->request_digest;
        record.resource_digest = body->resource_digest;
        record.issued_at = authority_time_text(issued);
        record.expires_at = authority_time_text(issued + std::chrono::seconds(180));

        auto lock = co_await lock_authority_state(authority);
        auto& challenges = lock.change().challenges;
        // The sweep must come first: it frees the room held by expired entries, so that
        // cap_challenges evicts others only if the map is still full.
        sweep_expired_challenges(challenges, *ctx->clock);
        cap_challenges(challenges);
        challenges.insert_or_assign(record.challenge_id, record);
        // The nonce and id leave the service only after this succeeds, so a caller is never handed
        // a challenge whose write was reported as failed.
        auto written = co_await lock.commit();
        if (!written)
            co_return capability_error_reply(
                state_write_refusal(std::move(written.error()), 500, "CAPABILITY_CHALLENGE_PERSIST_FAILED"));
        co_return Response::json(201, challenge_reply_value(record));
    };
}

fdn::http::Handler revoke_capability_grant(std::shared_ptr<const CapabilityApiContext> ctx) {
    return [ctx = std::move(ctx)](Request& req) -> Task<Response> {
        const std::string grant_id(req.param("grant_id"));
        auto context = extract_verified_capability_context(req);
        if (!context) co_return missing_extension_rejection(context.error());
        auto body = co_await read_revoke_request_body(req);
        if (!body) co_return fdn::http::body_rejection(body.error());
        // A view into body->reason, so body has to stay alive until the record is built. A reason
        // made only of white space becomes empty and is refused below.
        const std::string_view reason = fdn::trim_unicode_space(body->reason);
        if (context->action != "rediru.capability_revoke" || grant_id.empty() || reason.empty())
            co_return refusal_reply(400, "CAPABILITY_REVOCATION_INVALID", "exact grant id and non-empty reason are required");

        auto lock = co_await lock_authority_state(*ctx->authority);
        auto scope = lock.state().grant_scopes.find(grant_id);
        if (scope == lock.state().grant_scopes.end())
            co_return refusal_reply(404, "CAPABILITY_REVOCATION_TARGET_UNKNOWN", "target grant is unknown to the Local Authority");
        const GrantScopeRecord& target = scope->second;
        const SignedScope& signed_scope = context->scope;
        // Tenant, project, task, workspace and stable lease key must all agree with the signed
        // context, so a capability for one task cannot revoke a grant that belongs to another.
        if (target.tenant_id != signed_scope.tenant_id || target.project_id != signed_scope.project_id ||
            target.task_id != signed_scope.task_id || target.workspace_id != signed_scope.workspace_id ||
            target.stable_lease_key != context->stable_lease_key)
            co_return refusal_reply(403, "CAPABILITY_REVOCATION_SCOPE_MISMATCH",
                              "revocation authority does not match the target grant's exact resource scope");
        // Copied before lock.change() is called, because target refers into the state read through
        // lock.state() and the record must not depend on that reference staying valid.
        const GrantScopeRecord target_copy = target;
        auto& revoked = lock.change().revoked_grants;
        // Revoking twice is harmless: the first record keeps its reason and time, and the repeat
        // still commits and answers 200.
        if (!revoked.contains(grant_id)) {
            RevocationRecord record{grant_id, first_scalars(reason, 240), authority_time_text(ctx->clock->now()),
                                    context->scope.claim_id, context->scope.tenant_id, target_copy};
            revoked.emplace(grant_id, std::move(record));
        }
        auto written = co_await lock.commit();
        if (!written)
            co_return capability_error_reply(
                state_write_refusal(std::move(written.error()), 500, "CAPABILITY_REVOCATION_PERSIST_FAILED"));
        Value v = Value::object();
        v.set("grantId", grant_id);
        v.set("ok", true);
        v.set("status", "revoked");
        co_return Response::json(200, v);
    };
}

}  // namespace rediru::capability
