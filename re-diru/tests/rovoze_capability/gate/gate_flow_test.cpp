// The gate in-process around handlers the test controls: the receipt outcome words, a reply too
// large to close, which refusal wins when several checks fail, the rollback of a failed
// authorisation write, and the signed scope the handler is handed.
#include <gtest/gtest.h>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "rovoze_capability/gate/capability_router.hpp"
#include "support/capability_signer.hpp"
#include "support/seams.hpp"
#include "support/temp_dir.hpp"

namespace rediru::testing {
namespace {

using fdn::http::Request;
using fdn::http::Response;
using fdn::http::Task;

// Holds copies of the response parts, so a test can read them after the request and response are
// gone.
struct Reply {
    int status = 0;
    std::string body;
    fdn::http::Headers headers;
};

// A test gets a challenge through challenged, sends the signed request with send, and then reads
// the reply and the gate's own state. The authority is shared between the fixture and the router,
// so a record planted in authority_->state->live is seen by the next request, and what the gate
// writes can be checked at once. tmp_ must stay declared before signer_, which is built from its
// path.
class GateFlow : public ::testing::Test {
protected:
    GateFlow() : signer_(tmp_.path()) {
        auto authority = std::make_shared<capability::CapabilityAuthority>();
        // The signed headers must name this key. The refusal table further down swaps in "k2" to
        // get a wrong one.
        authority->key_id = "k1";
        authority->verifying_key =
            capability::Ed25519PublicKey{fdn::ed25519_public_key_from_pem(read_text(signer_.public_key_path())).value()};
        authority->state_path = tmp_.path().string() + "/state/rovoze-capability-authority.json";
        authority_ = authority;
        // The clock starts at the present time, which keeps it in step with timestamps taken from
        // the real one.
        auto ctx = std::make_shared<const capability::CapabilityApiContext>(
            capability::CapabilityApiContext{authority, std::make_shared<ManualClock>(fdn::now())});
        // One handler fills all the slots, so handler_runs_ counts the runs on whichever route was
        // called. It captures the fixture by pointer, which holds because the router is a member
        // and calls block until they end. Handler is declared further down, but a constructor body
        // sees the whole class.
        Handler handler = [this](Request& req) -> Task<Response> {
            ++handler_runs_;
            // The context belongs to the request, so it is copied out to be checked after the
            // request has ended.
            if (const auto* context = req.extension<capability::VerifiedCapabilityContext>()) seen_ = *context;
            // The member is copied, not moved, so the same reply serves later calls until a test
            // changes it.
            co_return next_reply_;
        };
        SharedHandlers shared{handler, handler, handler, handler, handler, handler, handler,
                              handler, handler, handler, handler, handler, handler};
        router_.nest("/api/rovoze", capability_router(ctx, shared));
    }
    using Handler = fdn::http::Handler;

    static std::string read_text(const std::string& path) {
        return fdn::read_file(path).value();
    }

    // Runs the request through the router in-process and blocks until the reply is ready, with no
    // socket or server. The content type is added after the given headers, so callers leave it
    // out.
    Reply call(const std::string& method, const std::string& target, const std::string& body,
               const HeaderList& headers) {
        fdn::http::Headers h;
        for (const auto& [n, v] : headers) h.add(n, v);
        h.add("Content-Type", "application/json");
        auto req = Request::make(method, target, h, body);
        auto res = fdn::http::handle_blocking(router_, req);
        return {res.status, res.body, res.headers};
    }

    // Asks the gate for a challenge made out for this request and returns a copy that carries it.
    // Set all other fields first: a field changed afterwards may no longer match what the
    // challenge was issued for. It uses EXPECT because the ASSERT macros need a function that
    // returns void.
    SignedRequest challenged(SignedRequest req) {
        auto r = call("POST", "/api/rovoze/capability/challenges", CapabilitySigner::challenge_request_body(req), {});
        EXPECT_EQ(r.status, 201) << r.body;
        auto v = fdn::json::parse(r.body).value();
        req.challenge = {v.find("challengeId")->as_string(), v.find("nonce")->as_string(),
                         v.find("issuedAt")->as_string(), v.find("expiresAt")->as_string()};
        return req;
    }

    // This form takes ready-made headers, for tests that tamper with them after signing. The one
    // below signs the request as it stands.
    Reply send(const SignedRequest& req, HeaderList headers) { return call(req.method, req.target, req.body, headers); }
    Reply send(const SignedRequest& req) { return send(req, signer_.headers(req)); }

    // Receipts are stored under the idempotency key. at() throws for a missing key, so a receipt
    // that was not written fails the test and no empty one is inserted.
    std::string stored_status(const std::string& key) {
        return authority_->state->live.receipts.at(key).status;
    }

    fdn::test::TempDir tmp_;
    CapabilitySigner signer_;
    std::shared_ptr<capability::CapabilityAuthority> authority_;
    fdn::http::Router router_;
    Response next_reply_ = Response::json(200, fdn::json::Value::object().set("ok", true));
    int handler_runs_ = 0;
    std::optional<capability::VerifiedCapabilityContext> seen_;
};

// The status decides the word, 2xx completed and otherwise failed, unless the handler's outcome
// header says exactly "indeterminate". That header wins over a 200 as well as a 502, while
// "Indeterminate" with a capital is ignored and the 200 counts as completed.
TEST_F(GateFlow, ReceiptOutcomeWords) {
    struct Case {
        int status;
        const char* outcome_header;  // nullptr: none
        const char* word;
    };
    const Case cases[] = {
        {204, nullptr, "completed"},
        {299, nullptr, "completed"},
        {404, nullptr, "failed"},
        {502, "indeterminate", "indeterminate"},
        {200, "Indeterminate", "completed"},
        {200, "indeterminate", "indeterminate"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SignedRequest req;
        // Each round needs its own key. A repeated one would be met by the receipt of the round
        // before and the handler would not run.
        req.idempotency_key = "idem-" + std::to_string(i++);
        req = challenged(req);
        next_reply_ = Response::text(c.status, "x");
        if (c.outcome_header) next_reply_.headers.set("x-lw-capability-outcome", c.outcome_header);
        auto r = send(req);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(stored_status(req.idempotency_key), c.word) << c.status;
        // The gate hands the handler's header on to the client unchanged, even when it ignores the
        // value.
        if (c.outcome_header) { EXPECT_EQ(r.headers.get("x-lw-capability-outcome"), c.outcome_header); }
    }
}

// The account and claim ids are set to unusual values, so a scope filled from constants would not
// match. The digests are computed by the test signer from the request, apart from the gate's own
// calculation.
TEST_F(GateFlow, TheHandlerIsHandedTheScopeThePendingReceiptStores) {
    SignedRequest req;
    req.account_id = "acct-9";
    req.claim_id = "claim-9";
    req = challenged(req);
    auto r = send(req);
    ASSERT_EQ(r.status, 200) << r.body;
    // seen_ is set only if the gate attached a verified context to the request.
    ASSERT_TRUE(seen_);
    const capability::SignedScope expected{.tenant_id = "t1",
                                           .account_id = "acct-9",
                                           .project_id = "p1",
                                           .task_id = "k1",
                                           .workspace_id = "w1",
                                           .request_digest = CapabilitySigner::request_digest_of(req),
                                           .resource_digest = CapabilitySigner::resource_digest_of(req),
                                           .claim_id = "claim-9"};
    EXPECT_EQ(seen_->scope, expected);
    EXPECT_EQ(authority_->state->live.receipts.at("idem-1").scope, expected);
}

TEST_F(GateFlow, AReplyTooLargeToCloseIsReplacedAndClosedIndeterminate) {
    auto req = challenged(SignedRequest{});
    // The body is one byte more than 16 MiB (16,777,216). The handler has already run by then, so
    // its effect cannot be undone: the client gets a 500 in place of the 200, and the receipt is
    // closed as indeterminate rather than failed. The receipt records the 500 that was sent, not
    // the handler's status.
    next_reply_ = Response::text(200, std::string(16'777'217, 'x'));
    auto r = send(req);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("CAPABILITY_RECEIPT_RESPONSE_UNREADABLE"), std::string::npos) << r.body;
    EXPECT_TRUE(r.headers.has("x-lw-capability-receipt-id"));
    const auto& receipt = authority_->state->live.receipts.at("idem-1");
    EXPECT_EQ(receipt.status, "indeterminate");
    EXPECT_EQ(receipt.response_status, 500);
}

// Each row spoils two things in a correctly signed header list, and the code expected is that of
// the check that comes first. Together they fix an order: the bundle before the signature, the
// signature before the key id, and required headers before the comparison of scope.
TEST_F(GateFlow, TheFirstFailingCheckWins) {
    struct Case {
        const char* name;
        std::function<void(HeaderList&)> change;
        const char* code;
    };
    // The name is matched exactly, case included, so it must be spelt in lower case as in the
    // signed header list. The pointer is kept by value and stays valid because the callers pass
    // string literals.
    auto drop = [](const char* name) {
        return [name](HeaderList& h) { std::erase_if(h, [&](const auto& kv) { return kv.first == name; }); };
    };
    const Case cases[] = {
        {"no bundle and no signature",
         [&](HeaderList& h) { drop("x-rovoze-capability-bundle")(h); drop("x-rovoze-capability-signature")(h); },
         "CAPABILITY_AUTHORITY_REQUIRED"},
        {"bad bundle and bad signature",
         [](HeaderList& h) { replace_header(h, "x-rovoze-capability-bundle", "a="); replace_header(h, "x-rovoze-capability-signature", "b="); },
         "CAPABILITY_BUNDLE_INVALID"},
        {"bad signature and wrong key id",
         [](HeaderList& h) { replace_header(h, "x-rovoze-capability-signature", "AA"); replace_header(h, "x-rovoze-capability-key-id", "k2"); },
         "CAPABILITY_SIGNATURE_INVALID"},
        {"other action header and other account",
         [](HeaderList& h) { replace_header(h, "x-rovoze-capability-action", "rediru.apps_list"); replace_header(h, "x-rovoze-account-id", "a2"); },
         "CAPABILITY_AUTHORITY_INVALID"},
        {"no idempotency key and other account",
         [&](HeaderList& h) { drop("idempotency-key")(h); replace_header(h, "x-rovoze-account-id", "a2"); },
         "CAPABILITY_AUTHORITY_REQUIRED"},
        {"other account and other task",
         [](HeaderList& h) { replace_header(h, "x-rovoze-task-id", "k2"); replace_header(h, "x-rovoze-account-id", "a2"); },
         "CAPABILITY_SCOPE_MISMATCH"},
    };
    for (const auto& c : cases) {
        SignedRequest req;
        // The headers are signed first and spoilt afterwards. A changed account header yields a
        // scope mismatch and not a bad signature, so it is caught by comparison with the signed
        // bundle.
        auto h = signer_.headers(req);
        c.change(h);
        auto r = send(req, h);
        EXPECT_NE(r.body.find(c.code), std::string::npos) << c.name << ": " << r.body;
    }
    EXPECT_EQ(handler_runs_, 0);
}

// The state file is replaced in steps, and a failure at any of the three tried here must leave the
// state in memory as it was. Otherwise the challenge would be spent on a request that was not run.
TEST_F(GateFlow, AFailedAuthorisationWriteConsumesNothing) {
    auto req = challenged(SignedRequest{});
    // A full copy, taken after the challenge was issued, so the unused challenge is part of what
    // must survive.
    const auto before = authority_->state->live;
    for (auto step : {fdn::ReplaceStep::create_temp, fdn::ReplaceStep::write, fdn::ReplaceStep::rename}) {
        fdn::inject_replace_failure_for_tests(fdn::InjectedReplaceFailure{authority_->state_path, step});
        auto r = send(req);
        // The injection is cleared before the checks, so a failed round does not leave it set for
        // later writes.
        fdn::inject_replace_failure_for_tests(std::nullopt);
        EXPECT_EQ(r.status, 500);
        EXPECT_NE(r.body.find("CAPABILITY_AUTHORIZATION_PERSIST_FAILED"), std::string::npos) << r.body;
        EXPECT_EQ(authority_->state->live, before);
    }
    EXPECT_EQ(handler_runs_, 0);
    // Once the disk takes writes again the same signed request is authorised normally.
    EXPECT_EQ(send(req).status, 200);
    EXPECT_EQ(handler_runs_, 1);
}

// Sets only the identity and the two times. receipt_id and consumed_at stay unset, which makes the
// record an unconsumed challenge.
capability::ChallengeRecord stored_challenge(std::string id, std::string issued_at, std::string expires_at) {
    capability::ChallengeRecord r;
    r.schema = "re-diru.capability-challenge.v1";
    r.challenge_id = std::move(id);
    r.issued_at = std::move(issued_at);
    r.expires_at = std::move(expires_at);
    return r;
}

TEST_F(GateFlow, IssuanceSweepsExpiredChallengesAndKeepsTheCap) {
    // This is a reference into the live state, so the checks at the end see the map as the gate
    // left it.
    auto& challenges = authority_->state->live.challenges;
    const std::string later = "2999-01-01T00:00:00+00:00";
    // The zero-padded ids make text order the same as number order. The first three share the
    // oldest issue time, and just two must go, so the tie is settled by id: 00000 and 00001 are
    // dropped and 00002 stays.
    for (int i = 0; i < 4096; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "lch_%05d", i);
        challenges.emplace(id, stored_challenge(id, i < 3 ? "2026-01-01T00:00:00+00:00" : "2026-06-01T00:00:00+00:00", later));
    }
    // This one is past its expiry as well, but it was consumed, and that is what must keep it
    // through the sweep. Its issue time is the latest of all, so the cap does not reach it either.
    auto consumed = stored_challenge("lch_consumed", "2027-01-01T00:00:00+00:00", "2020-01-01T00:00:00+00:00");
    consumed.receipt_id = "lcr_1";
    consumed.consumed_at = "2020-01-01T00:00:00+00:00";
    challenges.emplace("lch_consumed", consumed);
    // The late issue time puts this record and the next out of the cap's reach, so if they vanish
    // it is the sweep that took them. An expiry that cannot be read, like "soon", counts as
    // expired.
    challenges.emplace("lch_expired", stored_challenge("lch_expired", "2027-01-01T00:00:00+00:00", "2020-01-01T00:00:00+00:00"));
    challenges.emplace("lch_unreadable", stored_challenge("lch_unreadable", "2027-01-01T00:00:00+00:00", "soon"));
    const auto before = authority_->state->live;

    // A failed write undoes the sweep, the cap and the insertion.
    fdn::inject_replace_failure_for_tests(fdn::InjectedReplaceFailure{authority_->state_path, fdn::ReplaceStep::rename});
    auto failed = call("POST", "/api/rovoze/capability/challenges", CapabilitySigner::challenge_request_body({}), {});
    fdn::inject_replace_failure_for_tests(std::nullopt);
    EXPECT_EQ(failed.status, 500);
    EXPECT_NE(failed.body.find("CAPABILITY_CHALLENGE_PERSIST_FAILED"), std::string::npos) << failed.body;
    EXPECT_EQ(authority_->state->live, before);

    challenged(SignedRequest{});
    EXPECT_EQ(challenges.size(), 4096u);
    EXPECT_FALSE(challenges.contains("lch_expired"));
    EXPECT_FALSE(challenges.contains("lch_unreadable"));
    EXPECT_TRUE(challenges.contains("lch_consumed"));
    // 4097 left after the sweep (the consumed one stays): cut to 4095 by the oldest issue text, the
    // smaller id first among equals, then the new one.
    EXPECT_FALSE(challenges.contains("lch_00000"));
    EXPECT_FALSE(challenges.contains("lch_00001"));
    EXPECT_TRUE(challenges.contains("lch_00002"));
}

// The receipt is planted by hand as if the first request were still running. Nobody can say yet
// how that will end, so the repeat gets 409 and is neither run nor answered with a made-up result.
TEST_F(GateFlow, ARepeatWhileTheFirstIsPendingIsNeverRunAgain) {
    auto req = challenged(SignedRequest{});
    capability::CapabilityReceipt pending;
    pending.receipt_id = "lcr_pending";
    pending.status = "pending";
    // The digests and the grant id are those of the new request, so the gate takes it for a repeat
    // of the same work and not for another request that reuses the key.
    pending.scope.request_digest = CapabilitySigner::request_digest_of(req);
    pending.scope.resource_digest = CapabilitySigner::resource_digest_of(req);
    pending.capability_grant_id = "g1";
    authority_->state->live.receipts["idem-1"] = pending;
    auto r = send(req);
    EXPECT_EQ(r.status, 409);
    EXPECT_NE(r.body.find("CAPABILITY_RESULT_INDETERMINATE"), std::string::npos) << r.body;
    EXPECT_EQ(handler_runs_, 0);
    // The refusal comes before the challenge is spent, so consumed_at must still be unset.
    EXPECT_FALSE(authority_->state->live.challenges.at(req.challenge.challenge_id).consumed_at);
}

TEST_F(GateFlow, RevocationTrimsAndCutsTheReasonAndKeepsTheFirstRecord) {
    // This request runs under grant g1 before g1 is revoked. The scope checked at the end has its
    // action, rediru.status, and not the action of the revoking request.
    ASSERT_EQ(send(challenged(SignedRequest{})).status, 200);
    std::string long_reason;
    // 241 characters of four bytes make 964 bytes. The record must hold 960, which is 240 whole
    // characters, so the limit counts characters and does not split one.
    for (int i = 0; i < 241; ++i) long_reason += "\U0001F600";  // four UTF-8 bytes each
    struct Case {
        const char* key;
        std::string reason_json;
        int status;
    };
    // The blank reason is empty once trimmed and is refused. The long one starts with a no-break
    // space, which must go before the cut: if it were kept and counted, 2 bytes plus 239 times 4
    // would give 958, not 960. The third revokes g1 again, which succeeds but must not replace the
    // first reason.
    const Case cases[] = {
        {"r-blank", R"(" \t\n ")", 400},
        {"r-long", "\"\u00a0" + long_reason + " \"", 200},
        {"r-again", R"("another reason")", 200},
    };
    for (const auto& c : cases) {
        SignedRequest revoke;
        revoke.method = "POST";
        revoke.target = "/api/rovoze/capability-grants/g1/revoke";
        revoke.action = "rediru.capability_revoke";
        // Each revocation is signed under a grant of its own, so revoking g1 does not take away
        // the authority for the next one. The keys differ too, or the later requests would count
        // as repeats.
        revoke.grant_id = std::string("g-") + c.key;
        revoke.idempotency_key = c.key;
        revoke.body = R"({"reason":)" + c.reason_json + "}";
        auto r = send(challenged(revoke));
        EXPECT_EQ(r.status, c.status) << c.key << " " << r.body;
    }
    // The size shows that the first accepted reason is still there, as "another reason" is far
    // shorter than 960 bytes.
    const auto& record = authority_->state->live.revoked_grants.at("g1");
    EXPECT_EQ(record.reason.size(), 960u);
    EXPECT_EQ(record.revoked_by_claim_id, "c1");
    ASSERT_TRUE(record.scope);
    EXPECT_EQ(record.scope->action, "rediru.status");
}

}  // namespace
}  // namespace rediru::testing
