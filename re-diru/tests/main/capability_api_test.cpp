// The capability API against the running service: signed requests from a test signer whose key the
// service trusts, the challenge route, receipts and replays, refusals, and revocation.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <regex>
#include <string>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "support/capability_signer.hpp"
#include "support/git_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace rediru::testing {
namespace {

using fdn::json::Value;

// Text that does not parse fails the test but does not stop it: the caller goes on with an empty
// value.
Value json_of(const std::string& text) {
    auto v = fdn::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
}

// Gives an empty string when `error` is absent or is plain text instead of an object, so a
// comparison with an expected code fails with a readable message.
std::string error_code(const HttpReply& reply) {
    auto v = json_of(reply.body);
    const auto* error = v.find("error");
    return error && error->is_object() ? error->find("code")->as_string() : std::string();
}

// Works like `error_code`, for the text that goes with the code.
std::string error_message(const HttpReply& reply) {
    auto v = json_of(reply.body);
    const auto* error = v.find("error");
    return error && error->is_object() ? error->find("message")->as_string() : std::string();
}

// Takes off line ends at the back only, so that git's output `abc\n` can be compared with a commit
// id `abc`.
std::string trim_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Reads the evidence header, which is JSON in base64url. As in `json_of`, a fault fails the test
// and yields an empty value.
Value evidence_of(const HttpReply& reply) {
    auto bytes = fdn::base64url_decode(reply.header("x-lw-capability-evidence"));
    EXPECT_TRUE(bytes.has_value());
    return bytes ? json_of(*bytes) : Value();
}

// Gives each test its own directory, signing key and running service, so receipts, challenges and
// revoked grants do not carry over from one test to the next.
class CapabilityApi : public ::testing::Test {
protected:
    void SetUp() override {
        // The signer has to come first, because the path of its public key is part of the
        // service's environment at start.
        signer_.emplace(tmp_.path());
        svc_.emplace(ServiceProcess::start(tmp_, {{"LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", signer_->public_key_path()},
                                                  {"LW_BASE_ROVOZE_CAPABILITY_KEY_ID", "k1"}}));
        ASSERT_TRUE(svc_->wait_for_banner()) << svc_->stderr_text();
    }

    // Reads the file anew at each call. Callers keep the result in a variable, since `find` hands
    // out pointers into it.
    Value state_file() const {
        return json_of(read_file(svc_->state_root() + "/state/rovoze-capability-authority.json"));
    }

    // A fresh challenge bound to `req`, put into it.
    SignedRequest challenged(SignedRequest req) const {
        // The challenge covers the request as it is now, so method, target, body and keys must be
        // set before this call; a later change no longer fits the digests it was issued for.
        req.challenge = signer_->challenge_for(svc_->port(), req);
        return req;
    }

    // The signer makes the headers from `req`. Tests that need altered headers pass their own list
    // to `signer_->send` instead.
    HttpReply send(const SignedRequest& req) const { return signer_->send(svc_->port(), req); }

    // Members are destroyed in reverse order, so the service goes before the signer and the
    // directory it works in.
    fdn::test::TempDir tmp_;
    std::optional<CapabilitySigner> signer_;
    std::optional<ServiceProcess> svc_;
};

TEST_F(CapabilityApi, IssuesOneTimeChallengesWithoutTheGate) {
    // Only its digests go into the challenge request; no capability header is sent, and the route
    // must still answer 201.
    SignedRequest req;
    auto reply = svc_->post("/api/rovoze/capability/challenges", CapabilitySigner::challenge_request_body(req),
                            {{"Content-Type", "application/json"}});
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto v = json_of(reply.body);
    // Names are compared as a whole list, so an additional member in the reply fails as much as a
    // missing one.
    std::vector<std::string> names;
    for (const auto& [name, _] : v.as_object()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"action", "challengeId", "expiresAt", "issuedAt", "nonce",
                                               "requestDigest", "resourceDigest", "schema"}));
    EXPECT_TRUE(std::regex_match(v.find("challengeId")->as_string(), std::regex("lch_[0-9a-f]{32}")));
    auto issued = fdn::parse_rfc3339(v.find("issuedAt")->as_string());
    auto expires = fdn::parse_rfc3339(v.find("expiresAt")->as_string());
    ASSERT_TRUE(issued && expires);
    // A challenge lives exactly three minutes, measured between its own two times and so
    // independent of the test's clock.
    EXPECT_EQ(expires->instant - issued->instant, std::chrono::seconds(180));
    // UTC is written as an offset here, not as `Z`.
    EXPECT_TRUE(v.find("expiresAt")->as_string().ends_with("+00:00"));
    // Issuing a challenge is not itself a receipted action, so neither receipt id nor evidence
    // comes with it.
    EXPECT_TRUE(reply.header("x-lw-capability-receipt-id").empty());
    EXPECT_TRUE(reply.header("x-lw-capability-evidence").empty());
    // The challenge must be in the state file by the time the reply is here, and still unconsumed.
    const auto issued_state = state_file();
    const auto* stored = issued_state.find("challenges")->find(v.find("challengeId")->as_string());
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(stored->find("consumedAt")->is_null());

    // Same body as the accepted one except for the audience in capitals, so the refusal is down to
    // that member alone.
    auto body = json_of(CapabilitySigner::challenge_request_body(req));
    body.set("audience", "RE-DIRU");
    auto upper = svc_->post("/api/rovoze/capability/challenges", fdn::json::to_compact(body),
                            {{"Content-Type", "application/json"}});
    EXPECT_EQ(upper.status, 400);
    EXPECT_EQ(error_code(upper), "CAPABILITY_CHALLENGE_REQUEST_INVALID");
    // Here the body is the accepted one again and only the content type is wrong.
    auto plain = svc_->post("/api/rovoze/capability/challenges", CapabilitySigner::challenge_request_body(req),
                            {{"Content-Type", "text/plain"}});
    EXPECT_EQ(plain.status, 415);
    // A known path with the wrong method gives 405, an unknown path 404. Neither is answered with
    // the 401 that a request without capability headers gets on a gated route.
    EXPECT_EQ(svc_->get("/api/rovoze/capability/challenges").status, 405);
    EXPECT_EQ(svc_->get("/api/rovoze/zuzod/a1/runs").status, 404);
}

TEST_F(CapabilityApi, SignedRequestIsAnsweredWithAReceiptAndReplayed) {
    // Relies on the defaults of `SignedRequest`: the state is looked up below under the
    // idempotency key `idem-1` and the grant `g1`.
    auto req = challenged(SignedRequest{});
    EXPECT_EQ(svc_->get("/api/rovoze/health").status, 401);
    EXPECT_EQ(error_code(svc_->get("/api/rovoze/health")), "CAPABILITY_AUTHORITY_REQUIRED");

    auto reply = send(req);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string receipt_id = reply.header("x-lw-capability-receipt-id");
    EXPECT_TRUE(std::regex_match(receipt_id, std::regex("lcr_[0-9a-f]{32}"))) << receipt_id;
    auto evidence = evidence_of(reply);
    // The count is exact, so a member added to the evidence has to be counted here too.
    EXPECT_EQ(evidence.as_object().size(), 20u);
    EXPECT_EQ(evidence.find("replay")->as_bool(), false);
    EXPECT_EQ(evidence.find("status")->as_string(), "completed");
    EXPECT_EQ(evidence.find("receiptId")->as_string(), receipt_id);
    // Recomputed from the status and body that arrived, which ties the evidence to this very
    // reply.
    EXPECT_EQ(evidence.find("responseDigest")->as_string(), capability::response_digest(200, reply.body));

    auto state = state_file();
    // Receipts are filed by idempotency key and challenges by their id. The challenge names the
    // receipt it was spent on, and the receipt holds the same evidence digest as the header.
    const auto* receipt = state.find("receipts")->find("idem-1");
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->find("status")->as_string(), "completed");
    EXPECT_EQ(receipt->find("responseStatus")->as_u64(), 200u);
    EXPECT_EQ(receipt->find("evidenceDigest")->as_string(), evidence.find("evidenceDigest")->as_string());
    const auto* challenge = state.find("challenges")->find(req.challenge.challenge_id);
    ASSERT_NE(challenge, nullptr);
    EXPECT_EQ(challenge->find("receiptId")->as_string(), receipt_id);
    EXPECT_NE(state.find("grantScopes")->find("g1"), nullptr);

    // The same request with its spent challenge gets the stored reply. The receipt for the key
    // must therefore be found before the challenge is judged, or this would end as a replayed
    // challenge with 409.
    auto again = send(req);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, reply.body);
    EXPECT_EQ(again.header("x-lw-capability-replay"), "true");
    EXPECT_EQ(again.header("x-lw-capability-receipt-id"), receipt_id);
    EXPECT_EQ(evidence_of(again).find("replay")->as_bool(), true);

    // Same idempotency key, other target. The new challenge makes sure that the key is the only
    // thing wrong.
    auto other = req;
    other.target = "/api/rovoze/health?x=1";
    other = challenged(other);
    auto mismatch = send(other);
    EXPECT_EQ(mismatch.status, 409);
    EXPECT_EQ(error_code(mismatch), "CAPABILITY_IDEMPOTENCY_MISMATCH");

    // The reverse case: a new key finds no stored receipt, so the spent challenge is what gets
    // refused.
    auto reused = req;
    reused.idempotency_key = "idem-2";
    auto replayed = send(reused);
    EXPECT_EQ(replayed.status, 409);
    EXPECT_EQ(error_code(replayed), "CAPABILITY_CHALLENGE_REPLAYED");
}

TEST_F(CapabilityApi, RefusesFaultySignedRequestsBeforeAnyStateChange) {
    // One fault each. `change_request` acts before signing, so the signature holds and the claim
    // itself is wrong; `change_headers` acts on the finished headers, so they no longer fit
    // together. A null function means no change at that point.
    struct Case {
        const char* name;
        std::function<void(SignedRequest&)> change_request;               // before signing
        std::function<void(const CapabilitySigner&, const SignedRequest&, HeaderList&)> change_headers;  // after
        long status;
        const char* code;
        const char* message;  // empty: not compared
    };
    auto now = fdn::now();
    const std::vector<Case> cases = {
        {"member changed after signing", nullptr,
         [](const CapabilitySigner& s, const SignedRequest& r, HeaderList& h) {
             // The document is signed first and altered after, so the signature is genuine but
             // belongs to the earlier content.
             auto doc = CapabilitySigner::bundle_document(r, s.key_id());
             auto sig = s.signature_of(doc);
             doc.find("toolHost")->set("id", "th2");
             replace_header(h, "x-rovoze-capability-bundle", fdn::base64url_encode(fdn::json::to_compact(doc)));
             replace_header(h, "x-rovoze-capability-signature", fdn::base64url_encode(sig));
         },
         401, "CAPABILITY_SIGNATURE_INVALID", "capability signature or trusted key id is invalid"},
        {"63-byte signature", nullptr,
         [](const CapabilitySigner&, const SignedRequest&, HeaderList& h) {
             // An Ed25519 signature has 64 bytes. One byte less is refused for its length, with
             // another message than a signature that fails to verify.
             replace_header(h, "x-rovoze-capability-signature", fdn::base64url_encode(std::string(63, 'x')));
         },
         401, "CAPABILITY_SIGNATURE_INVALID", "capability signature is not Ed25519"},
        {"padded bundle", nullptr,
         [](const CapabilitySigner& s, const SignedRequest& r, HeaderList& h) {
             auto doc = CapabilitySigner::bundle_document(r, s.key_id());
             // A trailing space keeps the JSON valid while changing its length, so that the
             // padding is the only fault.
             replace_header(h, "x-rovoze-capability-bundle",
                            fdn::base64url_encode(fdn::json::to_compact(doc) + " ", true) + "");
             // Padding appears only when the length is no multiple of 3. If 299 bytes plus one
             // space make 300, there is no `=`; two spaces make 301 and give `==`.
             for (auto& [n, v] : h)
                 if (n == "x-rovoze-capability-bundle" && !v.ends_with("=")) v = fdn::base64url_encode(fdn::json::to_compact(doc) + "  ", true);
         },
         401, "CAPABILITY_BUNDLE_INVALID", "capability bundle is not valid base64url"},
        {"wrong key id", nullptr,
         [](const CapabilitySigner&, const SignedRequest&, HeaderList& h) {
             // The service was started with `k1` only. An unknown key id gets the same message as
             // a bad signature, so the reply does not tell which of them was wrong.
             replace_header(h, "x-rovoze-capability-key-id", "k2");
         },
         401, "CAPABILITY_SIGNATURE_INVALID", "capability signature or trusted key id is invalid"},
        {"status on apps", [](SignedRequest& r) { r.target = "/api/rovoze/apps"; }, nullptr, 403,
         "CAPABILITY_ROUTE_DENIED", "capability action is not permitted on this exact route"},
        {"expired claim",
         [now](SignedRequest& r) {
             // A life of 99 seconds that ended a second ago: its length is acceptable, so expiry
             // is the one reason left to refuse it.
             r.issued_at = fdn::utc_offset_rfc3339(now - std::chrono::seconds(100));
             r.expires_at = fdn::utc_offset_rfc3339(now - std::chrono::seconds(1));
         },
         nullptr, 410, "CAPABILITY_GRANT_EXPIRED", "capability grant has expired"},
        {"301 s life",
         [now](SignedRequest& r) {
             // Still unexpired when sent, so it is the length of the life that is refused.
             r.issued_at = fdn::utc_offset_rfc3339(now);
             r.expires_at = fdn::utc_offset_rfc3339(now + std::chrono::seconds(301));
         },
         nullptr, 403, "CAPABILITY_TTL_INVALID", "capability TTL is outside the exact live bound"},
        // Lives past the nanosecond count's range (about 292 years) must not wrap into short ones.
        {"issued in 1700, two minutes left",
         [now](SignedRequest& r) {
             // 1700 itself fits a 64-bit nanosecond count from 1970, but the life of more than 320
             // years does not. Wrapped around a span of about 584 years it would turn negative and
             // slip under a plain upper limit.
             r.issued_at = "1700-01-01T00:00:00Z";
             r.expires_at = fdn::utc_offset_rfc3339(now + std::chrono::seconds(120));
         },
         nullptr, 403, "CAPABILITY_TTL_INVALID", "capability TTL is outside the exact live bound"},
        {"issued in 1700, expiring in 2100",
         [](SignedRequest& r) {
             // 400 years, which would wrap to about minus 184. This one is also far from expiring,
             // so no expiry check could catch it instead.
             r.issued_at = "1700-01-01T00:00:00Z";
             r.expires_at = "2100-01-01T00:00:00Z";
         },
         nullptr, 403, "CAPABILITY_TTL_INVALID", "capability TTL is outside the exact live bound"},
        {"issued in year 1, a minute left",
         [now](SignedRequest& r) {
             // Here the issue time alone, some 1969 years before 1970, is already beyond the
             // nanosecond range, before any difference is taken.
             r.issued_at = "0001-01-01T00:00:00Z";
             r.expires_at = fdn::utc_offset_rfc3339(now + std::chrono::seconds(60));
         },
         nullptr, 403, "CAPABILITY_TTL_INVALID", "capability TTL is outside the exact live bound"},
        {"other account header", nullptr,
         [](const CapabilitySigner&, const SignedRequest&, HeaderList& h) { replace_header(h, "x-rovoze-account-id", "a2"); },
         403, "CAPABILITY_SCOPE_MISMATCH", "x-rovoze-account-id does not match the signed resource"},
        {"query added after signing", nullptr,
         [](const CapabilitySigner&, const SignedRequest&, HeaderList&) {}, 403, "CAPABILITY_REQUEST_DIGEST_MISMATCH",
         "method, path, body digest or idempotency binding changed"},
    };
    const std::string before = read_file(svc_->state_root() + "/state/rovoze-capability-authority.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedRequest req;
        // Each case has its own key, so none can be answered from, or clash with, a receipt of
        // another.
        req.idempotency_key = std::string("idem-") + c.name;
        if (c.change_request) c.change_request(req);
        HeaderList h = signer_->headers(req);
        if (c.change_headers) c.change_headers(*signer_, req, h);
        // The headers are made for `req`, while this copy is what goes over the wire.
        SignedRequest sent = req;
        // The case is picked by its name, so renaming it in the table without changing this line
        // would send the request unaltered.
        if (std::string(c.name) == "query added after signing") sent.target += "?drift=1";
        auto reply = signer_->send(svc_->port(), sent, h);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(error_code(reply), c.code);
        if (*c.message) { EXPECT_EQ(error_message(reply), c.message); }
        // A refusal at the gate leaves no receipt, unlike an admitted action that fails later.
        EXPECT_TRUE(reply.header("x-lw-capability-receipt-id").empty());
    }
    // No challenge was asked for: none of the refusals reached the authority state.
    EXPECT_EQ(read_file(svc_->state_root() + "/state/rovoze-capability-authority.json"), before);
}

TEST_F(CapabilityApi, RevokedGrantIsRefusedFromThenOn) {
    // Uses `g1` once so that the authority has its scope on record. A grant it has never seen
    // cannot be revoked, as the `nobody` case below shows.
    ASSERT_EQ(send(challenged(SignedRequest{})).status, 200);

    SignedRequest revoke;
    revoke.method = "POST";
    revoke.target = "/api/rovoze/capability-grants/g1/revoke";
    revoke.action = "rediru.capability_revoke";
    // The revocation runs under a grant of its own, so it does not depend on the one it ends.
    revoke.grant_id = "g2";
    revoke.idempotency_key = "idem-revoke";
    // The outer spaces are there to show that the reason is stored trimmed.
    revoke.body = R"({"reason":"  key leaked  "})";
    auto reply = send(challenged(revoke));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"grantId":"g1","ok":true,"status":"revoked"})");
    const auto revoked_state = state_file();
    const auto* record = revoked_state.find("revokedGrants")->find("g1");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->find("reason")->as_string(), "key leaked");
    // The scope kept with the record is the one `g1` was used with, not the action of the revoking
    // request.
    EXPECT_EQ(record->find("scope")->find("action")->as_string(), "rediru.status");

    SignedRequest later;
    // `idem-1` already has a receipt. A new key and a new challenge leave the revoked grant as the
    // only ground for refusal.
    later.idempotency_key = "idem-later";
    auto refused = send(challenged(later));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_code(refused), "CAPABILITY_GRANT_REVOKED");
    EXPECT_EQ(error_message(refused), "capability grant has been revoked by the Local Authority");

    // The target and key are changed before `challenged` is called, so the new challenge fits
    // them.
    auto unknown = revoke;
    unknown.target = "/api/rovoze/capability-grants/nobody/revoke";
    unknown.idempotency_key = "idem-unknown";
    auto missing = send(challenged(unknown));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_code(missing), "CAPABILITY_REVOCATION_TARGET_UNKNOWN");
    // Unlike a refusal at the gate, this request was admitted and then failed, so evidence with
    // the status `failed` comes with the 404.
    EXPECT_EQ(evidence_of(missing).find("status")->as_string(), "failed");

    auto large = revoke;
    large.idempotency_key = "idem-large";
    // The text around the reason takes 13 bytes, 11 before and 2 after, so the body has 2,097,153
    // bytes: one more than 2 MiB.
    large.body = R"({"reason":")" + std::string(2'097'153 - 13, 'x') + R"("})";
    ASSERT_EQ(large.body.size(), 2'097'153u);
    EXPECT_EQ(send(challenged(large)).status, 413);
}

TEST_F(CapabilityApi, SignedCheckpointOfAReleasedLeaseFindsItGone) {
    make_repo(tmp_ / "repo");
    // Mounting, leasing and releasing go through the unsigned local routes; only the checkpoint is
    // signed.
    const HeaderList json = {{"Content-Type", "application/json"}};
    auto mounted = svc_->post("/api/workspace/mounts", R"({"path":")" + (tmp_ / "repo").string() + R"("})", json);
    ASSERT_EQ(mounted.status, 200) << mounted.body;
    const std::string mount_id = json_of(mounted.body).find("mount")->find("mountId")->as_string();
    auto leased = svc_->post("/api/workspace/mounts/" + mount_id + "/leases",
                             R"({"mode":"worktree","holder":{"product":"rovoze","tenantId":"t1","projectId":"p1",)"
                             R"("taskId":"k1","workspaceId":"w1"}})",
                             json);
    ASSERT_EQ(leased.status, 200) << leased.body;
    // Copied out, because the parsed document it sits in is gone at the end of this statement.
    const Value lease = *json_of(leased.body).find("lease");
    const std::string lease_id = lease.find("leaseId")->as_string();
    // Released before the checkpoint is signed, so the signed request names a lease that did exist
    // but no longer does.
    ASSERT_EQ(svc_->post("/api/workspace/leases/" + lease_id + "/release", "{}", json).status, 200);

    SignedRequest req;
    req.method = "POST";
    req.target = "/api/rovoze/workspace/leases/" + lease_id + "/checkpoint";
    req.body = R"({"graphCheckpointId":"gc1"})";
    req.action = "rediru.workspace_checkpoint";
    req.authority_kind = "physical-lease";
    req.workspace_lease_id = lease_id;
    // Takes the epoch from the lease reply, or 1 if the reply has none.
    req.fencing_epoch = lease.find("fencingEpoch") ? lease.find("fencingEpoch")->as_u64() : 1;
    auto reply = send(challenged(req));
    // 410 and not 404, and with evidence: the capability was accepted, and the action failed on
    // the lease.
    EXPECT_EQ(reply.status, 410) << reply.body;
    EXPECT_EQ(error_code(reply), "CAPABILITY_PHYSICAL_LEASE_GONE");
    EXPECT_EQ(evidence_of(reply).find("status")->as_string(), "failed");
}

// The merge proves its capability again right before it changes anything: a capability that expires
// while the merge's git is held is refused at that point, and the user's checkout stays as it was.
TEST(CapabilityApiMerge, CapabilityThatLapsesWhileGitIsHeldIsRefusedBeforeTheChange) {
    // Does not use the fixture, because the service must be started with a PATH of its own.
    fdn::test::TempDir tmp;
    CapabilitySigner signer(tmp.path());
    // Has to exist before the service starts, since it supplies that PATH.
    HeldGitOnPath held_git{tmp / "slow-git"};
    // The commit that the checkout must still be on at the end.
    const std::string head = make_repo(tmp / "repo");
    // Git needs a name and an email before it can commit, so the merge must not fail for want of
    // them.
    tmp.write("home/.gitconfig", "[user]\n\tname = Lease Holder\n\temail = holder@example.invalid\n");
    auto svc = ServiceProcess::start(tmp, {{"LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", signer.public_key_path()},
                                           {"LW_BASE_ROVOZE_CAPABILITY_KEY_ID", "k1"},
                                           {"PATH", held_git.path_variable()}});
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    const HeaderList json = {{"Content-Type", "application/json"}};
    auto mounted = svc.post("/api/workspace/mounts", R"({"path":")" + (tmp / "repo").string() + R"("})", json);
    ASSERT_EQ(mounted.status, 200) << mounted.body;
    const std::string mount_id = json_of(mounted.body).find("mount")->find("mountId")->as_string();
    auto leased = svc.post("/api/workspace/mounts/" + mount_id + "/leases",
                           R"({"mode":"worktree","holder":{"product":"rovoze","tenantId":"t1","projectId":"p1",)"
                           R"("taskId":"k1","workspaceId":"w1"}})",
                           json);
    ASSERT_EQ(leased.status, 200) << leased.body;
    const Value lease = *json_of(leased.body).find("lease");
    const std::string lease_id = lease.find("leaseId")->as_string();
    // Written into the lease's own worktree, not the user's checkout, to give the merge something
    // to bring over.
    write_file(std::filesystem::path(lease.find("isolatedPath")->as_string()) / "work.txt", "work\n");

    SignedRequest req;
    req.method = "POST";
    req.target = "/api/rovoze/workspace/mounts/" + mount_id + "/merge";
    req.body = R"({"leaseIds":[")" + lease_id + R"("]})";
    req.action = "rediru.workspace_merge";
    // For a set of leases, `workspace_lease_id` is a label for the set; the real lease and its
    // fencing epoch stand in `leases`.
    req.authority_kind = "lease-set";
    req.workspace_lease_id = "lease_set_1";
    req.leases = {{lease_id, lease.find("fencingEpoch")->as_u64()}};
    const auto now = fdn::now();
    req.issued_at = fdn::utc_offset_rfc3339(now);
    // Three seconds have to be enough to reach the held git run and short enough to wait out. Both
    // times are signed, so they are set before the challenge and the headers are made.
    req.expires_at = fdn::utc_offset_rfc3339(now + std::chrono::seconds(3));
    req.challenge = signer.challenge_for(svc.port(), req);
    const auto headers = signer.headers(req);

    // Held only from here on, so the mount and lease requests above are not stopped.
    held_git.hold();
    auto port = svc.port();
    // Sent from another thread, because the call does not return while git is held. It uses this
    // test's variables by reference, so they must live until `reply.get()`.
    auto reply = std::async(std::launch::async, [&] { return signer.send(port, req, headers); });
    // A waiting git run shows that the request passed the first check while the capability was
    // still valid.
    ASSERT_TRUE(fdn::test::eventually([&] { return held_git.run_waiting(); })) << svc.stderr_text();
    // Waits until 100 ms after the signed expiry, counted from the same `now`. The cast brings the
    // time to the system clock's own unit.
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>((now + std::chrono::seconds(3)).time_since_epoch())) +
        std::chrono::milliseconds(100));
    held_git.release();
    auto r = reply.get();
    EXPECT_EQ(r.status, 410) << r.body;
    EXPECT_EQ(error_code(r), "CAPABILITY_GRANT_EXPIRED");
    // Another text than the `capability grant has expired` of the check on arrival, so it proves
    // that the later check refused.
    EXPECT_EQ(error_message(r), "capability expired before canonical apply");
    // Neither the commit nor the working tree moved: an empty porcelain status means no changed
    // and no untracked files.
    EXPECT_EQ(trim_line(git(tmp / "repo", "rev-parse HEAD")), head);
    EXPECT_EQ(git(tmp / "repo", "status --porcelain"), "");
}

// A request whose capability headers are missing or unreadable, or whose signature does not hold, is
// answered before its body is read: the clients here declare 16 MiB and never send a byte of it.
TEST_F(CapabilityApi, RefusesBeforeReadingTheBodyWhatNobodySigned) {
    SignedRequest req;
    req.method = "POST";
    req.target = "/api/rovoze/workspace/mounts";
    req.action = "rediru.workspace_mounts";
    req.body = "{}";
    // Signed once and correctly; the cases below leave out or replace one header each, apart from
    // the one that sends none.
    const HeaderList signed_headers = signer_->headers(req);
    // Compares names exactly, so they must be written as the signer writes them.
    auto without = [&](const std::string& name) {
        HeaderList h;
        for (const auto& header : signed_headers)
            if (header.first != name) h.push_back(header);
        return h;
    };
    auto with = [&](const std::string& name, const std::string& value) {
        HeaderList h = signed_headers;
        replace_header(h, name, value);
        return h;
    };
    // The foreign signature has the proper 64 bytes, so it fails on verification and not on its
    // length. With no headers at all, the bundle is the one reported missing.
    struct Case {
        std::string name;
        HeaderList headers;
        std::string code;
        std::string message;
    } cases[] = {
        {"no headers", {}, "CAPABILITY_AUTHORITY_REQUIRED", "x-rovoze-capability-bundle is required"},
        {"bundle not base64url", with("x-rovoze-capability-bundle", "not*base64"), "CAPABILITY_BUNDLE_INVALID",
         "capability bundle is not valid base64url"},
        {"signature of another key", with("x-rovoze-capability-signature", fdn::base64url_encode(std::string(64, 'x'), false)),
         "CAPABILITY_SIGNATURE_INVALID", "capability signature or trusted key id is invalid"},
        {"no idempotency key", without("idempotency-key"), "CAPABILITY_AUTHORITY_REQUIRED", "idempotency-key is required"},
        {"no task id", without("x-rovoze-task-id"), "CAPABILITY_AUTHORITY_REQUIRED", "x-rovoze-task-id is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain socket is used so that the head can be sent without the body it announces.
        const int fd = connect_loopback(svc_->port(), std::chrono::seconds(20));
        ASSERT_GE(fd, 0);
        std::string head = "POST " + req.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
        for (const auto& [name, value] : c.headers) head += name + ": " + value + "\r\n";
        // Exactly 16 MiB, one byte less than the size the last test uses to go past the bound, so
        // the length gives no reason to refuse.
        head += "Content-Length: 16777216\r\n\r\n";
        // With `MSG_NOSIGNAL` a connection closed by the service gives an error here instead of a
        // SIGPIPE that ends the test program.
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        // The reply is read up to the end of its body; the service closes the connection only later.
        std::string reply;
        char piece[4096];
        for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) {
            reply.append(piece, static_cast<std::size_t>(n));
            const auto end = reply.find("\r\n\r\n");
            // Header names may come in any letter case, so the search runs on a lowered copy of
            // the head. Its positions are the same as in `reply`, and text in the body cannot be
            // taken for a header.
            std::string lowered = reply.substr(0, end);
            for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const auto length = lowered.find("\r\ncontent-length: ");
            // 18 is the length of the searched text, so the number starts right after it, and 4 is
            // the blank line. With the head ending at 200 and a length of 60, reading stops once
            // 264 bytes are in.
            if (end != std::string::npos && length != std::string::npos && length < end &&
                reply.size() - end - 4 >= std::stoul(reply.substr(length + 18)))
                break;
        }
        ::close(fd);
        // Must stop the test on failure, because the next line relies on a complete head being
        // there.
        ASSERT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply.substr(0, 300);
        const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        EXPECT_EQ(body, R"({"error":{"code":")" + c.code + R"(","message":")" + c.message + R"("},"ok":false})");
    }
}

TEST(CapabilityApiUnconfigured, AnswersWithTheLoadFaultBeforeReadingTheBody) {
    fdn::test::TempDir tmp;
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    // No capability headers are sent, yet the answer is 503 and not 401: the lack of a key is
    // reported before the request is looked at.
    auto reply = svc.get("/api/rovoze/health");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(error_code(reply), "CAPABILITY_AUTHORITY_UNCONFIGURED");
    EXPECT_EQ(error_message(reply),
              "an absolute LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH and LW_BASE_ROVOZE_CAPABILITY_KEY_ID are required");
    // Past the body bound: the body is not read at all.
    auto large = svc.post("/api/rovoze/workspace/mounts", std::string(16'777'217, 'x'),
                          {{"Content-Type", "application/json"}});
    // 16,777,217 bytes are one more than 16 MiB, and still the missing configuration is reported
    // instead of the size.
    EXPECT_EQ(large.status, 503);
    EXPECT_EQ(error_code(large), "CAPABILITY_AUTHORITY_UNCONFIGURED");
}

}  // namespace
}  // namespace rediru::testing
