// The exact-receipt tests on facade answers: an honest receipt passes, and each single change of a
// member it is judged by makes it fail.
#include <gtest/gtest.h>

#include <functional>

#include "foundation/crypto.hpp"
#include "agent_runtime/admission.hpp"
#include "agent_runtime/answer_checks.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "support/runtime_receipts.hpp"

namespace rediru::testing {
namespace {

using fdn::json::Value;
namespace cap = capability;

// The plan receipts of both later tests are built from this request. The intent in the last test
// repeats its command, flow, version and permission digest, so a change here has to be made there
// too.
const char* kRequest = R"({"commandId":"cmd-1","flowRef":"flow-1","version":"v1","permissionDigest":")"
                       "e12aedd7f775d34223accc0df6bdb6f69096e2eac55d73923b3df933e2e8cb27"
                       R"(","permissionCeiling":{},"workflow":{}})";

// Goes through compact text so that the real decoder reads the receipt. A decoding failure is
// recorded with the JSON, and the default envelope returned then lets the test run on without
// reading an empty result.
cap::AgentRuntimeEnvelope decoded(const Value& v) {
    auto e = cap::decode_agent_runtime_envelope(fdn::json::to_compact(v));
    EXPECT_TRUE(e.has_value()) << fdn::json::to_compact(v);
    return e ? *e : cap::AgentRuntimeEnvelope{};
}

TEST(AnswerChecks, DigestVectors) {
    // A null graph pointer and a JSON null must give the same digest, since both stand for a
    // receipt without a graph.
    EXPECT_EQ(cap::runtime_graph_digest(nullptr), "c72f160489f982dbd94b78e5c14bc91fe97d2035e64b55e640fc70fbae265344");
    EXPECT_EQ(runtime_graph_digest_of(Value()), "c72f160489f982dbd94b78e5c14bc91fe97d2035e64b55e640fc70fbae265344");
    // The well-known SHA-256 of the five bytes "hello": the text is hashed as it is, without
    // quotes or a prefix.
    EXPECT_EQ(cap::plain_digest("hello"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    const auto e = decoded(plan_receipt(kRequest));
    // Computing the digest again from the decoded envelope must give the one the receipt carries,
    // which ties the test's receipt builder to the code under test.
    EXPECT_EQ(cap::runtime_receipt_digest(e), e.receipt.receipt_digest);
}

// Each row edits a fresh receipt, reseals it if asked, decodes it and judges it against the same
// operation and command.
TEST(AnswerChecks, OneChangedMemberMakesTheReceiptInexact) {
    struct Case {
        const char* what;
        std::function<void(Value&)> edit;
        bool reseal;  // digests computed again after the edit, as a runtime that meant it would
        // Whether is_completed_receipt_for must still accept the receipt after the edit.
        bool completed;
    };
    // Both helpers capture by value, because the edits they return outlive the helper's own
    // parameters.
    auto set = [](const char* name, Value v) { return [name, v](Value& e) { e.set(name, v); }; };
    // The named object must exist in the receipt, as the result of find is used without a check.
    auto in = [](const char* object, const char* name, Value v) {
        return [object, name, v](Value& e) { e.find(object)->set(name, v); };
    };
    // Resealed rows carry matching digests, so a refusal there must come from the edited member
    // itself. Rows left unsealed show what stale digests, malformed digests or disagreeing copies
    // do.
    const Case cases[] = {
        {"as sent", [](Value&) {}, false, true},
        {"not ok", set("ok", false), true, false},
        {"another operation", set("operation", "launch"), true, false},
        {"another authority", in("authority", "id", "lw-agent-runtime "), true, false},
        {"an unverified authority", in("authority", "verified", false), true, false},
        {"another receipt schema", in("receipt", "schema", "lw-agent-runtime-receipt.v2"), true, false},
        {"the receipt names another command", in("receipt", "commandId", "cmd-2"), true, false},
        {"the envelope names another command", set("commandId", "cmd-2"), true, false},
        {"a failed receipt", in("receipt", "status", "failed"), true, false},
        {"a changed status", set("status", "running"), false, false},
        {"an upper-case graph digest",
         [](Value& e) {
             std::string d = e.find("graphDigest")->as_string();
             // The digest keeps its value and changes only in letter case, so the row shows that
             // the comparison is exact. The cast is needed because toupper is undefined for
             // negative char values.
             for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             e.set("graphDigest", d);
         },
         false, false},
        {"a graph added", set("runtimeGraph", Value::object()), false, false},
        {"a 63-character receipt digest",
         [](Value& e) {
             // Dropping the first of 64 characters leaves 63. The short text goes into both
             // places, so a difference between the two copies is not what makes the receipt fail.
             std::string d = e.find("receiptDigest")->as_string().substr(1);
             e.set("receiptDigest", d);
             e.find("receipt")->set("receiptDigest", d);
         },
         false, false},
        {"the two receipt digests differ", set("receiptDigest", std::string(64, '0')), false, false},
        {"the two times differ", set("observedAt", "2026-12-13T10:00:01+00:00"), false, false},
        {"a space between date and time",
         [](Value& e) {
             // Passes without resealing, so this spelling of the time neither counts as malformed
             // nor upsets the receipt digest.
             e.set("observedAt", "2026-12-13 10:00:00Z");
             e.find("receipt")->set("observedAt", "2026-12-13 10:00:00Z");
         },
         false, true},
        {"a time without offset",
         [](Value& e) {
             // Without an offset the text names no definite instant, and it is refused even though
             // both copies agree.
             e.set("observedAt", "2026-12-13T10:00:00");
             e.find("receipt")->set("observedAt", "2026-12-13T10:00:00");
         },
         false, false},
        {"a workspace root digest, not part of a plan receipt's digest", set("workspaceRootDigest", std::string(64, 'a')),
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Value v = plan_receipt(kRequest);
        c.edit(v);
        if (c.reseal) v = sealed_envelope(std::move(v));
        const auto e = decoded(v);
        EXPECT_EQ(cap::is_completed_receipt_for(e, "plan", "cmd-1"), c.completed);
        // Holds for the "a failed receipt" row too: changing the receipt's status alone does not
        // turn a completed answer into a valid failed one.
        EXPECT_FALSE(cap::is_failed_receipt_for(e, "plan", "cmd-1"));
    }
}

TEST(AnswerChecks, TheFailedReceiptAndThePlanForms) {
    const auto failed = decoded(plan_receipt(kRequest, PlanAnswer{.completed = false}));
    EXPECT_TRUE(cap::is_failed_receipt_for(failed, "plan", "cmd-1"));
    EXPECT_FALSE(cap::is_completed_receipt_for(failed, "plan", "cmd-1"));
    // A failure counts only for the command it names; "cmd-2" must not be settled by the receipt
    // of "cmd-1".
    EXPECT_FALSE(cap::is_failed_receipt_for(failed, "plan", "cmd-2"));

    cap::RuntimePlanIntent intent;
    intent.command_id = "cmd-1";
    intent.identity.flow_ref = "flow-1";
    intent.identity.version = "v1";
    intent.permission_digest = "e12aedd7f775d34223accc0df6bdb6f69096e2eac55d73923b3df933e2e8cb27";
    const auto completed = decoded(plan_receipt(kRequest));
    EXPECT_TRUE(cap::is_exact_plan_receipt(completed, intent, "cmd-1"));
    EXPECT_TRUE(cap::is_exact_plan_rejection(failed, intent, "cmd-1"));
    // Only the flow differs, which shows that acceptance and rejection are both bound to the
    // intent and not just to the command id.
    auto other_flow = intent;
    other_flow.identity.flow_ref = "flow-2";
    EXPECT_FALSE(cap::is_exact_plan_receipt(completed, other_flow, "cmd-1"));
    EXPECT_FALSE(cap::is_exact_plan_rejection(failed, other_flow, "cmd-1"));
    Value with_run = plan_receipt(kRequest);
    with_run.set("runId", "r1");
    // Resealing makes the digests match again, so the refusal comes from the run id, which a plan
    // receipt may not carry.
    EXPECT_FALSE(cap::is_exact_plan_receipt(decoded(sealed_envelope(with_run)), intent, "cmd-1"));
    Value with_root = plan_receipt(kRequest);
    with_root.set("workspaceRootDigest", std::string(64, 'a'));
    // The table above accepts this same edit without resealing, so the refusal here belongs to the
    // stricter plan check.
    EXPECT_FALSE(cap::is_exact_plan_receipt(decoded(with_root), intent, "cmd-1"));
}

}  // namespace
}  // namespace rediru::testing
