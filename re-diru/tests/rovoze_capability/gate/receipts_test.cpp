// Closing receipts: the durable body bound, the body copy, replays and the rollback of a failed write.
#include <gtest/gtest.h>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "rovoze_capability/gate/receipts.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "support/seams.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace rediru::capability {
namespace {

using rediru::testing::run_task;

// Builds the receipt as it stands before closing: status pending and no response fields set. Its
// idempotency key matches the map key the fixture stores it under, and the rollback test compares
// the live entry with a fresh copy of it, so the values must stay fixed.
CapabilityReceipt pending_receipt() {
    CapabilityReceipt r;
    r.schema = std::string(kCapabilityReceiptSchema);
    r.receipt_id = "lcr_00000000000000000000000000000001";
    r.idempotency_key = "idem-1";
    r.action = "rediru.status";
    r.scope.tenant_id = "t1";
    r.scope.project_id = "p1";
    r.scope.task_id = "k1";
    r.scope.workspace_id = "w1";
    r.scope.request_digest = std::string(64, 'a');
    r.scope.resource_digest = std::string(64, 'b');
    r.scope.claim_id = "c1";
    r.fencing_epoch = 7;
    r.workspace_lease_id = "mount_1";
    r.tool_host_id = "th1";
    r.capability_grant_id = "g1";
    r.status = "pending";
    r.authorized_at = "2026-12-12T08:00:00+00:00";
    return r;
}

class Receipts : public ::testing::Test {
protected:
    // A quarter second is used so that the fraction shows up in the output: .25Z here is expected
    // back as .250+00:00 in finished_at, padded to milliseconds and with a numeric offset.
    Receipts() : clock_(fdn::parse_rfc3339("2026-12-12T08:00:01.25Z")->instant) {
        authority_.state_path = tmp_.path().string() + "/state/rovoze-capability-authority.json";
        authority_.state->live.receipts.emplace("idem-1", pending_receipt());
    }
    // Runs the closing coroutine to its end before returning, so the string view and the
    // references it is given need to live just as long as this call. The HTTP status is fixed at
    // 200, which is why the digest checks below use 200 too.
    fdn::Result<CapabilityReceipt> close(std::string_view body, std::string outcome = "completed") {
        return run_task(close_terminal_receipt(authority_, clock_, "idem-1", 200, body, "application/json",
                                          std::move(outcome)));
    }
    // Declared before the authority, whose state path lies inside it, so the directory is
    // destroyed after the authority.
    fdn::test::TempDir tmp_;
    testing::ManualClock clock_;
    CapabilityAuthority authority_;
};

TEST_F(Receipts, BodiesUpToTheDurableBoundAreKeptForReplay) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    // The bound is inclusive: 2 * 1024 * 1024 = 2,097,152 bytes are kept and one byte more is not.
    // An empty body counts as kept, so a stored empty string differs from an absent body.
    for (auto c : {Case{0, true}, Case{2'097'152, true}, Case{2'097'153, false}}) {
        // The previous pass closed the receipt under this key, so a pending one is put back first.
        authority_.state->live.receipts["idem-1"] = pending_receipt();
        const std::string body(c.size, 'x');
        auto closed = close(body);
        ASSERT_TRUE(closed) << closed.error().text;
        EXPECT_EQ(closed->response_body.has_value(), c.kept) << c.size;
        // The digest covers the status and the full body even when the body was too long to keep,
        // so the receipt still identifies the response it can't replay.
        EXPECT_EQ(closed->response_digest, response_digest(200, body));
        EXPECT_EQ(closed->finished_at, "2026-12-12T08:00:01.250+00:00");
        auto replay = replay_terminal_response(*closed);
        if (c.kept) {
            ASSERT_TRUE(replay);
            EXPECT_EQ(replay->body, body);
            EXPECT_EQ(replay->headers.get("x-lw-capability-replay"), "true");
        } else {
            // A receipt without its body is refused with 409 instead of being replayed as an empty
            // response.
            ASSERT_FALSE(replay);
            EXPECT_EQ(replay.error().code, "CAPABILITY_REPLAY_BODY_UNAVAILABLE");
            EXPECT_EQ(replay.error().status, 409);
        }
    }
}

TEST_F(Receipts, EvidenceDigestCoversTheTenClosedMembers) {
    auto closed = close("{\"ok\":true}");
    ASSERT_TRUE(closed);
    // Members in name order without spaces, as the digest input needs them. The schema is spelled
    // out instead of taken from the constant, so a changed constant fails here. Action,
    // idempotency key and lease id are not part of the text, so the evidence digest doesn't bind
    // them.
    const std::string canonical =
        R"({"capabilityGrantId":"g1","claimId":"c1","fencingEpoch":7,"finishedAt":"2026-12-12T08:00:01.250+00:00",)"
        R"("receiptId":"lcr_00000000000000000000000000000001","requestDigest":")" + std::string(64, 'a') +
        R"(","resourceDigest":")" + std::string(64, 'b') + R"(","responseDigest":")" + *closed->response_digest +
        R"(","schema":"re-diru.capability-receipt.v1","status":"completed"})";
    EXPECT_EQ(closed->evidence_digest, capability_digest(kEvidenceDigestLabel, {canonical}));
    // The header is base64url over a JSON object with 20 members, more than the ten that are
    // digested, and it carries the evidence digest itself.
    auto header = fdn::base64url_decode(capability_evidence_header(*closed, false));
    ASSERT_TRUE(header);
    auto v = fdn::json::parse(*header);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_object().size(), 20u);
    EXPECT_EQ(v->find("evidenceDigest")->as_string(), *closed->evidence_digest);
    EXPECT_FALSE(capability_evidence_header(*closed, false).contains('='));
}

TEST_F(Receipts, InvalidUtf8IsStoredWithReplacementCharacters) {
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the b would become part of the escape.
    EXPECT_EQ(replay_body_copy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A three-byte sequence cut off after two bytes gives one replacement character for the whole
    // fragment, not one per byte.
    EXPECT_EQ(replay_body_copy("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_EQ(replay_body_copy("\xC3\xA9"), "\xC3\xA9");
    // These bytes would encode the surrogate U+D800, which UTF-8 forbids. ED can't be followed by
    // A0, so no two bytes form a valid prefix and three replacements come out.
    EXPECT_EQ(replay_body_copy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(Receipts, ReplayStatuses) {
    struct Case {
        std::optional<std::uint16_t> status;
        int replayed;  // 0: refused with CAPABILITY_REPLAY_FAILED
    };
    // A receipt without a stored status replays as 500. 999 still passes while 1000 and 99 are
    // refused, so the limits lie at three digits, not at the registered HTTP codes.
    for (auto c : {Case{std::nullopt, 500}, Case{204, 204}, Case{999, 999}, Case{1000, 0}, Case{99, 0}}) {
        auto r = pending_receipt();
        r.status = "completed";
        // Set but empty, so the missing-body refusal can't hide the status check under test.
        r.response_body = "";
        r.response_status = c.status;
        auto replay = replay_terminal_response(r);
        if (c.replayed) {
            ASSERT_TRUE(replay);
            EXPECT_EQ(replay->status, c.replayed);
            // The receipt was given no content type, and the replay leaves the header out instead
            // of inventing a default.
            EXPECT_FALSE(replay->headers.has("content-type"));
        } else {
            ASSERT_FALSE(replay);
            EXPECT_EQ(replay.error().code, "CAPABILITY_REPLAY_FAILED");
        }
    }
}

TEST_F(Receipts, AFailedWriteLeavesMemoryAndFileAsTheyWere) {
    // Puts a good file on disk first, so that each failed replacement has earlier content to be
    // compared with.
    ASSERT_TRUE(persist_authority_state(authority_.state_path, authority_.state->live));
    const std::string before = fdn::read_file(authority_.state_path).value();
    const struct {
        fdn::ReplaceStep step;
        int error;
        int status;  // a write short of descriptors or memory is the service's shortage
    } cases[] = {{fdn::ReplaceStep::create_temp, EIO, 500}, {fdn::ReplaceStep::write, EIO, 500},
                 {fdn::ReplaceStep::sync_file, EIO, 500},   {fdn::ReplaceStep::rename, EIO, 500},
                 {fdn::ReplaceStep::create_temp, EMFILE, 503}, {fdn::ReplaceStep::write, ENOMEM, 503}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        // The failure is tied to this path, one step of the file replacement and one errno, so the
        // passes cover a break before, during and after writing the temporary file.
        fdn::inject_replace_failure_for_tests(fdn::InjectedReplaceFailure{authority_.state_path, c.step, c.error});
        auto closed = close("{}");
        // Cleared before the first assertion, because a failing ASSERT returns from the test at
        // once and would leave the injected failure active for later tests.
        fdn::inject_replace_failure_for_tests(std::nullopt);
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().code, "CAPABILITY_RECEIPT_PERSIST_FAILED");
        EXPECT_EQ(closed.error().status, c.status) << closed.error().text;
        // The live receipt must be pending again, not completed in memory with nothing on disk.
        // The next pass depends on this too, since it closes the same entry without resetting it.
        EXPECT_EQ(authority_.state->live.receipts.at("idem-1"), pending_receipt());
        EXPECT_EQ(fdn::read_file(authority_.state_path).value(), before);
    }
    // The file still holds idem-1 at this point, so the missing-receipt error shows that the live
    // map decides, not the stored copy.
    authority_.state->live.receipts.clear();
    auto missing = close("{}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "CAPABILITY_RECEIPT_MISSING");
}

}  // namespace
}  // namespace rediru::capability
