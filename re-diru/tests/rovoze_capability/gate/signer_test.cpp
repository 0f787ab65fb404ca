// The test signer builds the bundle the cloud signs: one fixed bundle's canonical bytes, written out
// by hand, and a signature the gate's own verification accepts.
#include <gtest/gtest.h>

#include "foundation/crypto.hpp"
#include "rovoze_capability/model/bundle.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "support/capability_signer.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace rediru::testing {
namespace {

// Sets just the times and the challenge; the ids, action, method and path in the expected text
// come from the defaults of SignedRequest. Nothing is read from a clock or a random source here,
// so the bundle bytes can be written out in advance.
SignedRequest fixed_request() {
    SignedRequest r;
    r.issued_at = "2026-12-12T08:00:00+00:00";
    r.expires_at = "2026-12-12T08:02:00+00:00";
    r.challenge = {"lch_0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                   "2026-12-12T07:59:00+00:00", "2026-12-12T08:02:00+00:00"};
    return r;
}

TEST(CapabilitySigner, FixedBundleHasTheCanonicalBytesWrittenByHand) {
    const SignedRequest r = fixed_request();
    // Both digests are spliced into the expected text as computed, and are checked on their own at
    // the end. A wrong digest thus fails there, while the text comparison is about layout.
    const std::string req = CapabilitySigner::request_digest_of(r);
    const std::string res = CapabilitySigner::resource_digest_of(r);
    // Members sorted by name at every level; the claim members sit among each object's own.
    const std::string times = R"("expiresAt":"2026-12-12T08:02:00+00:00","fencingEpoch":0,)";
    // Ends in a comma so that another member can follow. It fits just where nothing sorts between
    // issuedAt and projectId: the tool host has kind there and the workspace lease has leases, so
    // those two objects spell the members out.
    const std::string issued = R"("issuedAt":"2026-12-12T08:00:00+00:00","projectId":"p1","resourceDigest":")" + res + R"(",)";
    // Has no trailing comma, as it closes an object. The grant can't use it, because toolHostId
    // sorts between tenantId and workspaceId.
    const std::string tail = R"("taskId":"k1","tenantId":"t1","workspaceId":"w1")";
    // Compared byte for byte, so a new, renamed or reordered member in the signed bundle must be
    // entered here by hand. Null members such as revokedAt and the empty leases list are written
    // out, not dropped.
    const std::string expected =
        R"({"action":"rediru.status","audience":"re-diru",)"
        R"("capabilityGrant":{"capabilities":["rediru.status"],"claimId":"c1",)" + times + R"("id":"g1",)" + issued +
        R"("revokedAt":null,"schema":"rovoze.capability-grant.v1","state":"active",)"
        R"("taskId":"k1","tenantId":"t1","toolHostId":"th1","workspaceId":"w1","workspaceLeaseId":"mount_1"},)"
        R"("challenge":{"challengeId":"lch_0123456789abcdef0123456789abcdef","expiresAt":"2026-12-12T08:02:00+00:00",)"
        R"("issuedAt":"2026-12-12T07:59:00+00:00","nonce":"fedcba9876543210fedcba9876543210",)"
        R"("schema":"re-diru.capability-challenge.v1"},)"
        R"("executionClaim":{)" + times + R"("id":"c1",)" + issued + tail + R"(},)"
        R"("issuer":"rovoze-control-plane","keyId":"k1",)"
        R"("request":{"idempotencyKey":"idem-1","method":"GET","path":"/api/rovoze/health","requestDigest":")" + req +
        R"("},)"
        R"("resource":{"accountId":"a1","projectId":"p1","resourceDigest":")" + res +
        R"(","resourceRef":"re-diru:w1:rediru.status",)" + tail + R"(},)"
        R"("schema":"rovoze.capability-authority.v1",)"
        R"("toolHost":{"capabilities":["rediru.status"],"claimId":"c1",)" + times + R"("id":"th1",)" +
        R"("issuedAt":"2026-12-12T08:00:00+00:00","kind":"re-diru","projectId":"p1","resourceDigest":")" + res +
        R"(","revokedAt":null,"schema":"rovoze.capability-tool-host.v1","state":"active",)" + tail + R"(},)"
        R"("workspaceLease":{"authorityKind":"mount-bootstrap","claimId":"c1",)" + times + R"("id":"mount_1",)" +
        R"("issuedAt":"2026-12-12T08:00:00+00:00","leases":[],"projectId":"p1","resourceDigest":")" + res +
        R"(","revokedAt":null,"schema":"rovoze.capability-workspace-lease.v1","state":"active",)" + tail + R"(}})";
    // The two digests themselves, over the fixed request and resource.
    EXPECT_EQ(req, capability::request_digest("GET", "/api/rovoze/health", ""));
    // Rebuilds the resource digest from literal parts, which ties the defaults of the signer to
    // the ids in the text above: tenant t1, project p1, task k1, workspace w1.
    EXPECT_EQ(res, capability::resource_digest("t1", "p1", "k1", "w1", "rediru.status", "re-diru:w1:rediru.status"));
    // The k1 passed here is the key id and ends up in keyId; it merely has the same text as the
    // task id.
    EXPECT_EQ(fdn::json::canonical_bytes(CapabilitySigner::bundle_document(r, "k1")), expected);
}

TEST(CapabilitySigner, HeadersAreUnpaddedAndVerifyUnderTheWrittenKey) {
    // Declared before the signer, which is given this directory, so that the directory outlives
    // it.
    fdn::test::TempDir tmp;
    CapabilitySigner signer(tmp.path());
    const SignedRequest r = fixed_request();
    auto headers = signer.headers(r);
    std::string bundle_header, signature_header;
    for (const auto& [name, value] : headers) {
        // Checks all the headers the signer returns, not just the two picked out below, for base64
        // padding.
        EXPECT_FALSE(value.contains('=')) << name;
        if (name == "x-rovoze-capability-bundle") bundle_header = value;
        if (name == "x-rovoze-capability-signature") signature_header = value;
    }
    // From here on the gate's own decoders and verification do the work, so the test signer can't
    // agree merely with itself.
    auto decoded = capability::decode_bundle_header(bundle_header);
    ASSERT_TRUE(decoded) << decoded.error().text;
    auto signature = capability::decode_signature_header(signature_header);
    ASSERT_TRUE(signature);
    auto pem = read_file(signer.public_key_path());
    // Two layers of result: the outer one says whether the check could be carried out, the inner
    // bool whether the signature matches. Both are needed, since a mismatch is a successful check
    // with the value false.
    auto valid = capability::bundle_signature_valid(pem, *decoded, *signature);
    ASSERT_TRUE(valid);
    EXPECT_TRUE(*valid);
}

}  // namespace
}  // namespace rediru::testing
