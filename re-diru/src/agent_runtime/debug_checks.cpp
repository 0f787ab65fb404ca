/*
 * Judges debug commands and their answers by comparison alone, with no lock, await or write. The
 * checks build on each other: the shape of the command first, then its observed digest and status
 * against the binding, and then the target node and a rerun's breakpoints in that binding's graph.
 * A node result's answer is held to the graph that the answer itself carries. The yes-or-no checks
 * leave the refusal to the caller, while the rerun check returns its own error.
 */
#include "agent_runtime/debug_checks.hpp"

#include <set>

#include "agent_runtime/answer_checks.hpp"
#include "rovoze_capability/model/digests.hpp"

namespace rediru::capability {

namespace {

using fdn::json::Value;

constexpr std::size_t kMaxBreakpoints = 200;
// Measured on the compact form, so white space between the members of the request does not count.
constexpr std::size_t kMaxOverridesBytes = 65536;
// The overrides object itself is depth 0, so a value 12 levels below it passes and one at 13
// fails.
constexpr std::size_t kMaxOverridesDepth = 12;
// Holds for each array or object by itself, not for their sum.
constexpr std::size_t kMaxOverridesWidth = 1000;
constexpr std::size_t kBoundedText = 240;

bool text_member_equals(const Value& node, const char* name, const std::string& want) {
    const Value* v = node.find(name);
    return v && v->is_string() && v->as_string() == want;
}

}  // namespace

bool debug_request_well_formed(const RuntimeDebugCommand& c) {
    return c.schema == "rovoze.agent-app." + c.operation + "-request.v1" && is_lower_hex_digest(c.observed_graph_digest) &&
           is_bounded_runtime_text(c.observed_status, kBoundedText) &&
           is_bounded_runtime_text(c.target_node, kBoundedText);
}

bool debug_observation_matches_binding(const RuntimeDebugCommand& c, const RuntimePlanRecord& b) {
    // A binding without a graph or a well-formed digest matches no observation at all.
    if (!b.runtime_graph || !is_lower_hex_digest(b.graph_digest)) return false;
    // The graph is hashed again, so a stored graph and digest that no longer belong together are
    // refused even when the caller's digest equals the stored one.
    return runtime_graph_digest(&*b.runtime_graph) == b.graph_digest && c.observed_graph_digest == b.graph_digest &&
           c.observed_status == b.status;
}

// Entries that are not objects, or whose "id" is missing or not a string, are passed over. The
// result points into `graph`, so it lasts only as long as that value stays unchanged.
const Value* find_runtime_graph_node(const Value* graph, std::string_view id) {
    if (!graph || !graph->is_object()) return nullptr;
    const Value* nodes = graph->find("nodes");
    if (!nodes || !nodes->is_array()) return nullptr;
    for (const Value& node : nodes->as_array()) {
        if (!node.is_object()) continue;
        const Value* node_id = node.find("id");
        if (node_id && node_id->is_string() && node_id->as_string() == id) return &node;
    }
    return nullptr;
}

bool overrides_value_bounded(const Value& v, std::size_t depth) {
    if (depth > kMaxOverridesDepth) return false;
    if (v.is_array()) {
        if (v.as_array().size() > kMaxOverridesWidth) return false;
        for (const Value& element : v.as_array())
            if (!overrides_value_bounded(element, depth + 1)) return false;
        return true;
    }
    if (v.is_object()) {
        if (v.as_object().size() > kMaxOverridesWidth) return false;
        for (const auto& [name, member] : v.as_object()) {
            // In JavaScript these names reach an object's prototype, so they are refused at any
            // depth and whatever they hold.
            if (name == "__proto__" || name == "prototype" || name == "constructor") return false;
            if (!overrides_value_bounded(member, depth + 1)) return false;
        }
        return true;
    }
    // Scalars have no limit here; long strings are caught by the byte limit on the whole text.
    return true;
}

fdn::Result<> check_rerun_arguments(const RuntimeDebugCommand& c, const Value* graph) {
    // An explicit JSON null counts as present here and fails the object check below, with its own
    // code.
    if (!c.overrides)
        return fdn::fail("rerun requires one overrides object", 400, "AGENT_RUNTIME_DEBUG_REQUEST_INVALID");
    const Value& o = *c.overrides;
    if (!o.is_object() || o.find("breakpoints") || fdn::json::to_compact(o).size() > kMaxOverridesBytes ||
        !overrides_value_bounded(o, 0))
        return fdn::fail("rerun overrides must be one bounded JSON object and cannot carry breakpoints", 400,
                         "AGENT_RUNTIME_RERUN_OVERRIDES_INVALID");
    if (c.breakpoints.size() > kMaxBreakpoints)
        return fdn::fail("rerun accepts at most 200 exact breakpoint node IDs", 400,
                         "AGENT_RUNTIME_RERUN_BREAKPOINTS_INVALID");
    // The views point into `c.breakpoints`, which stays unchanged while the set lives.
    std::set<std::string_view> seen;
    for (const auto& breakpoint : c.breakpoints) {
        // `insert` reports false for a repeat, so "a", "b", "a" fails at the third entry.
        if (!is_bounded_runtime_text(breakpoint, kBoundedText) || !seen.insert(breakpoint).second ||
            !find_runtime_graph_node(graph, breakpoint))
            return fdn::fail("every breakpoint must name one unique node in the bound Runtime graph", 409,
                             "AGENT_RUNTIME_RERUN_BREAKPOINTS_INVALID");
    }
    return {};
}

bool node_result_answer_matches(const AgentRuntimeEnvelope& e, std::string_view node_id, std::string_view run_id) {
    if (!e.node_detail || !e.runtime_graph || !e.runtime_graph->is_object()) return false;
    const Value* node = find_runtime_graph_node(&*e.runtime_graph, node_id);
    const RuntimeNodeDetail& d = *e.node_detail;
    // Title, type and status are stated twice in the answer, in the detail and on the graph node,
    // and the two must agree. A member missing from the node counts as a difference.
    return node && node_detail_in_bounds(d) && d.run_id == run_id && d.node_id == node_id &&
           text_member_equals(*node, "title", d.title) && text_member_equals(*node, "type", d.type) &&
           text_member_equals(*node, "status", d.status);
}

}  // namespace rediru::capability
