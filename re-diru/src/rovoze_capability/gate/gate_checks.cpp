/*
 * Stateless checks on a signed request, driven by two constant tables: kActions lists the known
 * actions and whether each is bound to a lease, and kScopeRows lists the method and path each may
 * use. The remaining checks compare parts of the authority bundle with each other, test the
 * claim's time window and inspect write bodies. Failures come back as errors carrying a status and
 * code, which refusal_reply can also put straight into a response. The current time is passed in,
 * so results depend only on the arguments.
 */
#include "rovoze_capability/gate/gate_checks.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

fdn::http::Response refusal_reply(int status, const char* code, std::string message) {
    return capability_error_reply(fdn::Error(std::move(message), status, code));
}

namespace {

fdn::Error refusal(int status, const char* code, std::string message) {
    return fdn::Error(std::move(message), status, code);
}

// lease_bound decides which kind of authority check_authority_kind demands for the action.
struct ActionClass {
    std::string_view action;
    bool lease_bound;
};

// Keep the array size equal to the number of rows. Too small does not compile, but too large
// leaves rows with an empty name, and is_known_action would then accept an empty action.
constexpr std::array<ActionClass, 22> kActions{{
    {"rediru.status", false},
    {"rediru.apps_list", false},
    {"rediru.runtime_status", false},
    {"rediru.logs_tail", false},
    {"rediru.workspace_mounts", false},
    {"rediru.workspace_lease", false},
    {"rediru.zuzod_run", false},
    {"rediru.zuzod_cancel", false},
    {"rediru.capability_revoke", false},
    {"rediru.runtime_deploy", false},
    {"rediru.workspace_diff", true},
    {"rediru.workspace_rollback", true},
    {"rediru.workspace_checkpoint", true},
    {"rediru.workspace_merge", true},
    {"rediru.agent_app_plan", true},
    {"rediru.agent_app_launch", true},
    {"rediru.agent_app_stop", true},
    {"rediru.agent_app_pause", true},
    {"rediru.agent_app_resume", true},
    {"rediru.agent_app_rerun", true},
    {"rediru.agent_app_node_result", true},
    {"rediru.agent_app_snapshot", true},
}};

struct ScopeRow {
    std::string_view action;
    std::string_view method;
    std::string_view path;  // below /api/rovoze
};

// An action may have several rows, and one matching row is enough. An action without a row, such
// as rediru.runtime_deploy, is known but permits nothing. A new route in capability_router needs a
// row here for scope_permits_route to accept it.
constexpr std::array<ScopeRow, 31> kScopeRows{{
    {"rediru.status", "GET", "/health"},
    {"rediru.apps_list", "GET", "/apps"},
    {"rediru.runtime_status", "GET", "/apps"},
    {"rediru.logs_tail", "GET", "/logs/tail"},
    {"rediru.logs_tail", "GET", "/logs/sources"},
    {"rediru.workspace_mounts", "POST", "/workspace/mounts"},
    {"rediru.workspace_lease", "POST", "/workspace/mounts/:mount_id/leases"},
    {"rediru.workspace_merge", "POST", "/workspace/mounts/:mount_id/merge"},
    {"rediru.workspace_diff", "GET", "/workspace/leases/:lease_id/diff"},
    {"rediru.workspace_checkpoint", "POST", "/workspace/leases/:lease_id/checkpoint"},
    {"rediru.workspace_rollback", "POST", "/workspace/leases/:lease_id/rollback"},
    {"rediru.zuzod_run", "POST", "/zuzod/:app_id/run"},
    {"rediru.zuzod_cancel", "POST", "/zuzod/:app_id/runs/:run_id/cancel"},
    {"rediru.capability_revoke", "POST", "/capability-grants/:grant_id/revoke"},
    {"rediru.agent_app_plan", "POST", "/agent-runtime/plan"},
    {"rediru.agent_app_launch", "POST", "/agent-runtime/launch"},
    {"rediru.agent_app_stop", "POST", "/agent-runtime/instances/:instance_id/stop"},
    {"rediru.agent_app_pause", "POST", "/agent-runtime/instances/:instance_id/pause"},
    {"rediru.agent_app_resume", "POST", "/agent-runtime/instances/:instance_id/resume"},
    {"rediru.agent_app_rerun", "POST", "/agent-runtime/instances/:instance_id/rerun"},
    {"rediru.agent_app_node_result", "POST", "/agent-runtime/instances/:instance_id/node-result"},
    {"rediru.agent_app_snapshot", "GET", "/agent-runtime/instances/:instance_id/snapshot"},
    {"rediru.agent_app_snapshot", "GET", "/agent-runtime/commands/:command_id/receipt"},
    // Every action that works on mounts or runs may list the mounts.
    {"rediru.workspace_mounts", "GET", "/workspace/mounts"},
    {"rediru.workspace_lease", "GET", "/workspace/mounts"},
    {"rediru.workspace_merge", "GET", "/workspace/mounts"},
    {"rediru.workspace_diff", "GET", "/workspace/mounts"},
    {"rediru.workspace_rollback", "GET", "/workspace/mounts"},
    {"rediru.workspace_checkpoint", "GET", "/workspace/mounts"},
    {"rediru.zuzod_run", "GET", "/workspace/mounts"},
    {"rediru.zuzod_cancel", "GET", "/workspace/mounts"},
}};

// Leading and trailing slashes stripped, split at every "/"; adjacent slashes give an empty segment.
std::vector<std::string_view> segments_of(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // The result has at least one segment: "" and "/" both give a single empty one.
    // "/api//rovoze/" gives "api", "" and "rovoze", so a doubled slash changes the count and is
    // not folded away.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool row_matches(const ScopeRow& row, const std::vector<std::string_view>& segments) {
    auto pattern = segments_of(row.path);
    // The 2 stands for the "api" and "rovoze" segments, which the row's path leaves out.
    // "/api/rovoze/workspace/leases/L1/diff" has 6 segments and its row has 4. The equal count
    // also keeps the indexing below in range.
    if (segments.size() != pattern.size() + 2) return false;
    if (segments[0] != "api" || segments[1] != "rovoze") return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A placeholder such as ":lease_id" accepts whatever text stands in that one position; it
        // cannot stretch over a slash.
        if (!pattern[i].empty() && pattern[i].front() == ':') continue;
        if (pattern[i] != segments[i + 2]) return false;
    }
    return true;
}

// Taking an unsigned char matters: a byte such as 0xC3 arrives as 195 and fails the upper bound,
// where a signed char would be negative.
bool header_byte_ok(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

}  // namespace

fdn::Result<std::string> require_header(const fdn::http::Headers& headers, std::string_view name) {
    auto value = headers.get(name);
    bool ok = value && !value->empty() && std::ranges::all_of(*value, [](char c) { return header_byte_ok(c); });
    // A missing, empty or malformed header gives the same answer, which names the header but not
    // what was wrong with it.
    if (!ok) return fdn::fail(std::string(name) + " is required", 401, "CAPABILITY_AUTHORITY_REQUIRED");
    return std::string(*value);
}

bool is_known_action(std::string_view action) {
    return std::ranges::any_of(kActions, [&](const ActionClass& a) { return a.action == action; });
}

// False for an unknown action as well, so a false result alone does not show that the action
// exists.
bool is_lease_bound_action(std::string_view action) {
    return std::ranges::any_of(kActions, [&](const ActionClass& a) { return a.action == action && a.lease_bound; });
}

// Method and action are compared exactly, so "get" and "HEAD" are refused. The path is split once
// and then held against each candidate row.
bool scope_permits_route(std::string_view method, std::string_view path, std::string_view action) {
    if (!is_known_action(action)) return false;
    if (method != "GET" && method != "POST") return false;
    auto segments = segments_of(path);
    return std::ranges::any_of(kScopeRows, [&](const ScopeRow& row) {
        return row.action == action && row.method == method && row_matches(row, segments);
    });
}

// Rebuilds both the reference and the digest instead of believing the bundle. For workspace "w1"
// and action "rediru.workspace_diff" the reference must be "re-diru:w1:rediru.workspace_diff". The
// claim has to carry the same digest, which ties it to this resource and action.
fdn::Result<> check_resource_binding(const AuthorityBundle& bundle) {
    const auto& res = bundle.resource;
    const std::string expected_ref = "re-diru:" + res.workspace_id + ":" + bundle.action;
    const std::string digest =
        resource_digest(res.tenant_id, res.project_id, res.task_id, res.workspace_id, bundle.action, res.resource_ref);
    if (res.resource_ref != expected_ref || res.resource_digest != digest ||
        bundle.execution_claim.resource_digest != digest)
        return std::unexpected(refusal(403, "CAPABILITY_RESOURCE_DIGEST_MISMATCH", "resource identity or digest changed"));
    return {};
}

fdn::Result<> check_authority_kind(const AuthorityBundle& bundle) {
    const auto& w = bundle.workspace_lease;
    const auto epoch = bundle.execution_claim.fencing_epoch;
    bool ok = false;
    // The merge must be tested before the lease-bound branch: kActions marks it lease-bound too,
    // and that branch would demand a single physical lease.
    if (bundle.action == "rediru.workspace_merge") {
        // Searches for a neighbouring pair that does not strictly ascend; finding none proves the
        // ids are sorted and free of duplicates. "lease_a", "lease_a" fails just as "lease_b",
        // "lease_a" does.
        bool ordered = std::ranges::adjacent_find(w.leases, [](const auto& a, const auto& b) {
                           return !(a.lease_id < b.lease_id);
                       }) == w.leases.end();
        bool formed = std::ranges::all_of(w.leases, [](const PhysicalLeaseAuthority& l) {
            return l.lease_id.starts_with("lease_") && l.fencing_epoch != 0;
        });
        // A merge spans several leases, each with its own non-zero fencing epoch, so the claim's
        // single epoch must be 0.
        ok = w.authority_kind == AuthorityKind::LeaseSet && w.id.starts_with("lease_set_") && !w.leases.empty() &&
             ordered && formed && epoch == 0;
    } else if (is_lease_bound_action(bundle.action)) {
        // An id starting with "lease_set_" also passes this prefix test, so it is the authority
        // kind that tells one lease from a set.
        ok = w.authority_kind == AuthorityKind::PhysicalLease && w.id.starts_with("lease_") && w.leases.empty() &&
             epoch != 0;
    } else {
        // A bootstrap authority names no lease: its id must not look like a lease id, its list is
        // empty and its epoch is 0.
        ok = w.authority_kind == AuthorityKind::MountBootstrap && !w.id.starts_with("lease_") && w.leases.empty() &&
             epoch == 0;
    }
    if (!ok)
        return std::unexpected(
            refusal(403, "CAPABILITY_AUTHORITY_KIND_INVALID",
                    "the action requires an exact bootstrap, physical-lease, or lease-set authority kind"));
    return {};
}

// Every field listed must agree, with b.claim_id held against the claim's own id. A field added to
// ClaimBinding has to be added here as well, or a difference in it goes unnoticed.
bool claim_binding_matches(const ClaimBinding& b, const ExecutionClaim& c) {
    return b.tenant_id == c.tenant_id && b.project_id == c.project_id && b.task_id == c.task_id &&
           b.workspace_id == c.workspace_id && b.resource_digest == c.resource_digest && b.claim_id == c.id &&
           b.fencing_epoch == c.fencing_epoch && b.issued_at == c.issued_at && b.expires_at == c.expires_at;
}

fdn::Result<fdn::TimePoint> parse_capability_time(std::string_view text, std::string_view field) {
    auto parsed = fdn::parse_rfc3339(text);
    if (!parsed)
        return std::unexpected(
            refusal(403, "CAPABILITY_TIME_INVALID", std::string(field) + " must be an RFC3339 timestamp"));
    return parsed->instant;
}

fdn::Result<> check_capability_ttl(fdn::TimePoint issued_at, fdn::TimePoint expires_at, fdn::TimePoint now) {
    using std::chrono::seconds;
    // Expiry is tested first, so an expired claim answers 410 even when its window is also
    // malformed.
    if (now >= expires_at) return std::unexpected(refusal(410, "CAPABILITY_GRANT_EXPIRED", "capability grant has expired"));
    auto ttl = [] {
        return std::unexpected(refusal(403, "CAPABILITY_TTL_INVALID", "capability TTL is outside the exact live bound"));
    };
    // Allows the issuer's clock to run up to 5 seconds ahead. With now = 1000, a claim issued at
    // 1005 and expiring at 1305 passes, since its life is exactly 300; issued at 1006 it is
    // refused.
    if (issued_at > now + seconds(5)) return ttl();
    // Still reachable after the tests above: with now = 1000, issued 1004 and expiring 1002, the
    // claim is neither expired nor too far ahead.
    if (expires_at <= issued_at) return ttl();
    // Both ends come from the claim: a life of centuries must not wrap into a short one.
    const auto life = fdn::checked_span(issued_at, expires_at);
    // An empty span means the difference could not be represented, and it is refused like one that
    // is too long.
    if (!life || *life > seconds(300)) return ttl();
    return {};
}

fdn::Result<> check_write_body(std::string_view action, std::string_view body) {
    const bool lease = action == "rediru.workspace_lease";
    // Other actions and empty bodies pass without being parsed.
    if ((!lease && action != "rediru.zuzod_run") || body.empty()) return {};
    auto value = fdn::json::parse(body, fdn::json::Input::Bytes);
    if (!value)
        return std::unexpected(refusal(400, "CAPABILITY_REQUEST_BODY_INVALID", "write capability body must be valid JSON"));
    bool ok;
    if (lease) {
        const auto* mode = value->is_object() ? value->find("mode") : nullptr;
        static constexpr std::array<std::string_view, 4> kModes{"copy", "worktree", "shared-read", "shared-write"};
        // A lease request has to name its mode: a body that is not an object, or a mode that is
        // missing, not a string or not in the list, is refused.
        ok = mode && mode->is_string() && std::ranges::find(kModes, mode->as_string()) != kModes.end();
    } else {
        const auto* mode = value->is_object() ? value->find("workspaceMode") : nullptr;
        // Unlike a lease, a run may leave workspaceMode out; when the field holds a string, that
        // string must be "worktree".
        ok = !mode || !mode->is_string() || mode->as_string() == "worktree";
    }
    if (!ok)
        return std::unexpected(
            refusal(403, "CAPABILITY_ISOLATED_WORKSPACE_REQUIRED",
                    "Rovoze cannot acquire or execute against a canonical exclusive-write workspace"));
    return {};
}

// Challenges, revocations and receipts all take their time text from here. cap_challenges sorts by
// this text, so a new format must still sort in time order.
std::string authority_time_text(fdn::TimePoint t) { return fdn::utc_offset_rfc3339(t); }

}  // namespace rediru::capability
