// The gate's self-contained checks as tables: which action opens which route, the authority kind
// each action demands, the live window to the nanosecond, the write-body rule.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "rovoze_capability/gate/gate_checks.hpp"

namespace rediru::capability {
namespace {

using namespace std::chrono_literals;

// Method and path stay apart because scope_permits_route takes them as two arguments. The test
// joins them with a space to look them up in the expected sets.
struct RouteUnderTest {
    const char* method;
    const char* path;
};

// Every method route of the capability API, with concrete parameters.
const std::vector<RouteUnderTest> kRoutes = {
    {"GET", "/api/rovoze/health"},
    {"GET", "/api/rovoze/apps"},
    {"POST", "/api/rovoze/zuzod/a1/run"},
    {"POST", "/api/rovoze/zuzod/a1/runs/r1/cancel"},
    {"POST", "/api/rovoze/agent-runtime/plan"},
    {"POST", "/api/rovoze/agent-runtime/launch"},
    {"GET", "/api/rovoze/agent-runtime/instances/i1/snapshot"},
    {"POST", "/api/rovoze/agent-runtime/instances/i1/pause"},
    {"POST", "/api/rovoze/agent-runtime/instances/i1/resume"},
    {"POST", "/api/rovoze/agent-runtime/instances/i1/stop"},
    {"POST", "/api/rovoze/agent-runtime/instances/i1/rerun"},
    {"POST", "/api/rovoze/agent-runtime/instances/i1/node-result"},
    {"GET", "/api/rovoze/agent-runtime/commands/c1/receipt"},
    {"POST", "/api/rovoze/workspace/mounts"},
    {"GET", "/api/rovoze/workspace/mounts"},
    {"POST", "/api/rovoze/workspace/mounts/m1/leases"},
    {"POST", "/api/rovoze/workspace/mounts/m1/merge"},
    {"GET", "/api/rovoze/workspace/leases/l1/diff"},
    {"POST", "/api/rovoze/workspace/leases/l1/checkpoint"},
    {"POST", "/api/rovoze/workspace/leases/l1/rollback"},
    {"GET", "/api/rovoze/logs/sources"},
    {"GET", "/api/rovoze/logs/tail"},
    {"POST", "/api/rovoze/capability-grants/g1/revoke"},
    {"POST", "/api/rovoze/capability/challenges"},
};

// Every action is tried on every route in kRoutes, 24 by 24 or 576 pairs, and the answer must
// equal membership in the action's set. A route opened by mistake therefore fails just as one
// closed by mistake does. A new route is covered only once it is added to kRoutes. The challenge
// route stands in no set, so no listed action may open it.
TEST(RouteScopes, EveryActionOpensExactlyItsRoutes) {
    // Eight actions, those for mounts, leases and zuzod runs, open this listing besides their own
    // route, so it is named once.
    const std::string listing = "GET /api/rovoze/workspace/mounts";
    struct Case {
        const char* action;
        // An entry must match the method, one space and the path of a kRoutes row exactly. A
        // misspelt entry is not reported itself; the route it was meant for fails instead, as
        // permitted but not expected.
        std::set<std::string> routes;  // "METHOD path"
    };
    // The last three rows have empty sets: a name that opens nothing, a known name with a capital
    // letter, and the empty name. They hold the lookup to exact, case-sensitive names that fall
    // back to refusal.
    const std::vector<Case> cases = {
        {"rediru.status", {"GET /api/rovoze/health"}},
        {"rediru.apps_list", {"GET /api/rovoze/apps"}},
        {"rediru.runtime_status", {"GET /api/rovoze/apps"}},
        {"rediru.logs_tail", {"GET /api/rovoze/logs/tail", "GET /api/rovoze/logs/sources"}},
        {"rediru.workspace_mounts", {"POST /api/rovoze/workspace/mounts", listing}},
        {"rediru.workspace_lease", {"POST /api/rovoze/workspace/mounts/m1/leases", listing}},
        {"rediru.workspace_merge", {"POST /api/rovoze/workspace/mounts/m1/merge", listing}},
        {"rediru.workspace_diff", {"GET /api/rovoze/workspace/leases/l1/diff", listing}},
        {"rediru.workspace_checkpoint", {"POST /api/rovoze/workspace/leases/l1/checkpoint", listing}},
        {"rediru.workspace_rollback", {"POST /api/rovoze/workspace/leases/l1/rollback", listing}},
        {"rediru.zuzod_run", {"POST /api/rovoze/zuzod/a1/run", listing}},
        {"rediru.zuzod_cancel", {"POST /api/rovoze/zuzod/a1/runs/r1/cancel", listing}},
        {"rediru.capability_revoke", {"POST /api/rovoze/capability-grants/g1/revoke"}},
        {"rediru.agent_app_plan", {"POST /api/rovoze/agent-runtime/plan"}},
        {"rediru.agent_app_launch", {"POST /api/rovoze/agent-runtime/launch"}},
        {"rediru.agent_app_stop", {"POST /api/rovoze/agent-runtime/instances/i1/stop"}},
        {"rediru.agent_app_pause", {"POST /api/rovoze/agent-runtime/instances/i1/pause"}},
        {"rediru.agent_app_resume", {"POST /api/rovoze/agent-runtime/instances/i1/resume"}},
        {"rediru.agent_app_rerun", {"POST /api/rovoze/agent-runtime/instances/i1/rerun"}},
        {"rediru.agent_app_node_result", {"POST /api/rovoze/agent-runtime/instances/i1/node-result"}},
        {"rediru.agent_app_snapshot",
         {"GET /api/rovoze/agent-runtime/instances/i1/snapshot", "GET /api/rovoze/agent-runtime/commands/c1/receipt"}},
        {"rediru.runtime_deploy", {}},
        {"rediru.Status", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        for (const auto& route : kRoutes) {
            const std::string key = std::string(route.method) + " " + route.path;
            EXPECT_EQ(scope_permits_route(route.method, route.path, c.action), c.routes.contains(key))
                << c.action << " on " << key;
        }
    }
}

// These are the edges of path matching that the table above does not reach, since its paths are
// all well formed.
TEST(RouteScopes, PathShapesAndMethods) {
    struct Case {
        const char* method;
        const char* path;
        const char* action;
        bool permitted;
    };
    // Methods are compared exactly, so "get" and HEAD do not count as GET. Slashes at either end
    // of the path are ignored, and an empty segment may stand where an instance id goes:
    // "instances//stop" still opens for rediru.agent_app_stop. Extra segments are not ignored, so
    // "/api/rovoze/health/x" is refused. The zuzod_cancel row shows that the right to list mounts
    // does not reach the paths below a mount.
    const Case cases[] = {
        {"GET", "/api/rovoze/health", "rediru.status", true},
        {"POST", "/api/rovoze/health", "rediru.status", false},
        {"HEAD", "/api/rovoze/health", "rediru.status", false},
        {"get", "/api/rovoze/health", "rediru.status", false},
        {"POST", "/api/rovoze/agent-runtime/instances//stop", "rediru.agent_app_stop", true},
        {"POST", "/api/rovoze/agent-runtime/instances/i1/stop/", "rediru.agent_app_stop", true},
        {"POST", "//api/rovoze/agent-runtime/instances/i1/stop//", "rediru.agent_app_stop", true},
        {"GET", "/api/rovoze/workspace/mounts/m1/leases", "rediru.zuzod_cancel", false},
        {"GET", "/api/other/health", "rediru.status", false},
        {"GET", "/api/rovoze/health/x", "rediru.status", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scope_permits_route(c.method, c.path, c.action), c.permitted) << c.method << " " << c.path;
}

// Only the fields that vary in the table are set, and the rest of the bundle keeps its defaults.
// The epoch here is that of the execution claim; the epochs of a lease set travel inside leases.
AuthorityBundle kind_bundle(std::string action, AuthorityKind kind, std::string lease_id,
                            std::vector<PhysicalLeaseAuthority> leases, std::uint64_t epoch) {
    AuthorityBundle b;
    b.action = std::move(action);
    b.workspace_lease.authority_kind = kind;
    b.workspace_lease.id = std::move(lease_id);
    b.workspace_lease.leases = std::move(leases);
    b.execution_claim.fencing_epoch = epoch;
    return b;
}

// A merge needs a lease set: an id starting with lease_set_, at least one lease, and claim epoch
// 0. A checkpoint needs a single physical lease: a lease id, an empty lease list and a claim epoch
// above 0. The remaining actions in the table need a mount bootstrap with claim epoch 0. A refused
// row breaks one rule of its action, so its name tells which rule was lost.
TEST(AuthorityKinds, EachActionDemandsItsKind) {
    using K = AuthorityKind;
    struct Case {
        const char* name;
        AuthorityBundle bundle;
        bool passes;
    };
    // The ids ascend while the epochs descend, 3 then 1. Swapping the two gives ascending epochs
    // but descending ids, and that row must be refused, so the order that counts is the order of
    // ids.
    const std::vector<PhysicalLeaseAuthority> ab{{"lease_a", 3}, {"lease_b", 1}};
    // Ids in a set must strictly ascend, which is why the same lease twice is refused as well. For
    // the plain actions "lease" passes and "lease_x" does not: what rules an id out is the prefix
    // with its underscore. An unknown action is judged here as a plain one and passes; it is the
    // route check that opens nothing for such a name.
    const std::vector<Case> cases = {
        {"merge on an ordered lease set", kind_bundle("rediru.workspace_merge", K::LeaseSet, "lease_set_1", ab, 0), true},
        {"merge out of order", kind_bundle("rediru.workspace_merge", K::LeaseSet, "lease_set_1", {ab[1], ab[0]}, 0), false},
        {"merge with a lease twice", kind_bundle("rediru.workspace_merge", K::LeaseSet, "lease_set_1", {ab[0], ab[0]}, 0), false},
        {"merge with epoch 0 in the set", kind_bundle("rediru.workspace_merge", K::LeaseSet, "lease_set_1", {{"lease_a", 0}}, 0), false},
        {"merge with an empty set", kind_bundle("rediru.workspace_merge", K::LeaseSet, "lease_set_1", {}, 0), false},
        {"merge with a claim epoch", kind_bundle("rediru.workspace_merge", K::LeaseSet, "lease_set_1", ab, 1), false},
        {"merge on a physical lease", kind_bundle("rediru.workspace_merge", K::PhysicalLease, "lease_set_1", ab, 0), false},
        {"merge set id without prefix", kind_bundle("rediru.workspace_merge", K::LeaseSet, "lease_1", ab, 0), false},
        {"set lease id without prefix", kind_bundle("rediru.workspace_merge", K::LeaseSet, "lease_set_1", {{"leas_a", 1}}, 0), false},
        {"checkpoint on a physical lease", kind_bundle("rediru.workspace_checkpoint", K::PhysicalLease, "lease_1", {}, 4), true},
        {"checkpoint with epoch 0", kind_bundle("rediru.workspace_checkpoint", K::PhysicalLease, "lease_1", {}, 0), false},
        {"checkpoint on a mount id", kind_bundle("rediru.workspace_checkpoint", K::PhysicalLease, "mount_1", {}, 4), false},
        {"checkpoint carrying leases", kind_bundle("rediru.workspace_checkpoint", K::PhysicalLease, "lease_1", ab, 4), false},
        {"checkpoint on a bootstrap", kind_bundle("rediru.workspace_checkpoint", K::MountBootstrap, "lease_1", {}, 4), false},
        {"plain lease on mount_1", kind_bundle("rediru.workspace_lease", K::MountBootstrap, "mount_1", {}, 0), true},
        {"plain lease on lease", kind_bundle("rediru.workspace_lease", K::MountBootstrap, "lease", {}, 0), true},
        {"plain lease on lease_x", kind_bundle("rediru.workspace_lease", K::MountBootstrap, "lease_x", {}, 0), false},
        {"plain with an epoch", kind_bundle("rediru.status", K::MountBootstrap, "mount_1", {}, 1), false},
        {"unknown action as plain", kind_bundle("rediru.unknown", K::MountBootstrap, "mount_1", {}, 0), true},
    };
    for (const auto& c : cases) {
        auto r = check_authority_kind(c.bundle);
        EXPECT_EQ(r.has_value(), c.passes) << c.name;
        // All refusals share this one code, so the row name is the only hint at which rule was
        // broken.
        if (!r) { EXPECT_EQ(r.error().code, "CAPABILITY_AUTHORITY_KIND_INVALID") << c.name; }
    }
}

// A grant is live while its expiry is later than now, its issue time is at most 5 s ahead of now,
// and its life is between 0 and 300 s. Expiry is judged first and has its own code and status; the
// other two share CAPABILITY_TTL_INVALID.
TEST(TimeWindow, EdgesToTheNanosecond) {
    // A fixed instant is passed in as now, so the one-nanosecond steps below do not depend on when
    // the test runs.
    const fdn::TimePoint now = fdn::parse_rfc3339("2026-12-12T08:00:00Z")->instant;
    struct Case {
        const char* name;
        fdn::TimePoint issued;
        fdn::TimePoint expires;
        const char* code;  // empty: passes
    };
    // The third row sits on both limits at once: issued 5 s ahead and expiring at 305 s gives a
    // life of exactly 300 s, which passes. In "expires before issue" the issue time is only 3 s
    // ahead and the expiry still to come, so only the negative life can refuse it. A grant from
    // -400 s to -1 s lived 399 s, too long, yet must be reported as expired. The last two rows
    // have lives too long for a plain subtraction, which must be refused and not wrap round to a
    // small number.
    const Case cases[] = {
        {"expires exactly now", now - 10s, now, "CAPABILITY_GRANT_EXPIRED"},
        {"expires a nanosecond after now", now - 10s, now + 1ns, ""},
        {"issued exactly 5 s ahead, 300 s life", now + 5s, now + 305s, ""},
        {"issued 5 s and 1 ns ahead", now + 5s + 1ns, now + 60s, "CAPABILITY_TTL_INVALID"},
        {"life of 300 s and 1 ns", now - 1ns, now + 300s, "CAPABILITY_TTL_INVALID"},
        {"expires before issue", now + 3s, now + 2s, "CAPABILITY_TTL_INVALID"},
        {"expired wins over a long life", now - 400s, now - 1s, "CAPABILITY_GRANT_EXPIRED"},
        {"ahead wins over a long life", now + 6s, now + 400s, "CAPABILITY_TTL_INVALID"},
        {"a life that overflows the nanosecond count", fdn::TimePoint::min(), now + 60s, "CAPABILITY_TTL_INVALID"},
        {"a life from the first to the last representable instant", fdn::TimePoint::min(), fdn::TimePoint::max(),
         "CAPABILITY_TTL_INVALID"},
    };
    for (const auto& c : cases) {
        auto r = check_capability_ttl(c.issued, c.expires, now);
        // A pass is turned into the empty string, so one comparison covers both outcomes.
        EXPECT_EQ(r ? std::string() : r.error().code, c.code) << c.name;
        // An expired grant answers 410 and a bad window 403, so a caller can tell a grant to be
        // renewed from one that was malformed.
        if (!r) { EXPECT_EQ(r.error().status, std::string(c.code) == "CAPABILITY_GRANT_EXPIRED" ? 410 : 403) << c.name; }
    }
}

// Offsets are folded into UTC: 10:00:00.5 at +02:00 is 08:00:00.500. The text form writes three
// fraction digits here and "+00:00" rather than "Z".
TEST(TimeWindow, TimeTextsAndOffsets) {
    auto t = parse_capability_time("2026-12-12T10:00:00.5+02:00", "executionClaim.issuedAt");
    ASSERT_TRUE(t);
    EXPECT_EQ(authority_time_text(*t), "2026-12-12T08:00:00.500+00:00");
    // A space in place of the "T", no seconds and no offset make this text unacceptable. The field
    // name passed in is copied into the message, so callers must give the name the client knows.
    auto bad = parse_capability_time("2026-12-12 08:00", "executionClaim.expiresAt");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "executionClaim.expiresAt must be an RFC3339 timestamp");
    EXPECT_EQ(bad.error().status, 403);
}

// The rule looks only at the field that belongs to the action: mode for a lease, workspaceMode for
// a zuzod run. Status 400 means the body is no JSON, 403 that it asks for a workspace the action
// may not have.
TEST(WriteBody, IsolatedWorkspacesOnly) {
    struct Case {
        const char* action;
        const char* body;
        int status;  // 0: passes
    };
    // For a lease a non-empty body must be a JSON object with an accepted mode, so {} and an array
    // are refused, while an empty body passes. For a run the field is optional and a value that is
    // no string, such as 7, is passed over. "copy" is accepted for a lease but refused for a run.
    // The merge row shows that the bodies of other actions are not parsed here, since "not json"
    // passes.
    const Case cases[] = {
        {"rediru.workspace_lease", R"({"mode":"shared-read"})", 0},
        {"rediru.workspace_lease", "{\"mode\":\"copy\"} \r\n\t", 0},
        {"rediru.workspace_lease", R"({"mode":"exclusive-write"})", 403},
        {"rediru.workspace_lease", R"([{"mode":"copy"}])", 403},
        {"rediru.workspace_lease", R"({})", 403},
        {"rediru.workspace_lease", "not json", 400},
        {"rediru.workspace_lease", "", 0},
        {"rediru.zuzod_run", R"({})", 0},
        {"rediru.zuzod_run", R"({"workspaceMode":"copy"})", 403},
        {"rediru.zuzod_run", R"({"workspaceMode":7})", 0},
        {"rediru.zuzod_run", R"({"workspaceMode":"worktree"})", 0},
        {"rediru.workspace_merge", "not json", 0},
    };
    for (const auto& c : cases) {
        auto r = check_write_body(c.action, c.body);
        // Zero stands for a pass, as no refusal has that status.
        EXPECT_EQ(r ? 0 : r.error().status, c.status) << c.action << " " << c.body;
    }
}

// An empty value, one with bytes outside ASCII and an absent header are all refused alike with 401
// and "is required". A tab inside a value is allowed.
TEST(RequiredHeaders, PrintableValuesOnly) {
    fdn::http::Headers h;
    h.add("x-rovoze-capability-action", "rediru.\tstatus");
    h.add("idempotency-key", "");
    h.add("x-rovoze-tenant-id", "t\xC3\xA9");
    // The header was added in lower case and is asked for in mixed case, so the lookup must ignore
    // case.
    EXPECT_EQ(*require_header(h, "X-Rovoze-Capability-Action"), "rediru.\tstatus");
    // The last name was not added above, so it stands for the absent header. The message repeats
    // the name as the caller spelt it.
    for (const char* name : {"idempotency-key", "x-rovoze-tenant-id", "x-rovoze-task-id"}) {
        auto r = require_header(h, name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text, std::string(name) + " is required");
        EXPECT_EQ(r.error().status, 401);
    }
}

}  // namespace
}  // namespace rediru::capability
