/*
 * Moves a plan from intent to record: the receipt's bundle is decoded and hashed, written to disk,
 * and only then named by a record that replaces the intent. File work runs without the state lock,
 * so whatever was read earlier is checked again each time the lock is retaken. A receipt that
 * arrives twice takes the rebind path and gets the stored record back. verify_plan_bundle is the
 * reading side, shared by rebind and the launch handler. A rejected plan ends as a tombstone
 * instead.
 */
#include "agent_runtime/plan_binding.hpp"

#include <filesystem>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "agent_runtime/admission.hpp"
#include "agent_runtime/answer_checks.hpp"
#include "agent_runtime/facade_client.hpp"
#include "agent_runtime/runtime_binding.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "service_core/os_error.hpp"
#include "service_core/paths.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

namespace {

using fdn::json::Value;

// Marked indeterminate because an unusable answer does not show that the runtime made no plan.
std::unexpected<fdn::Error> receipt_invalid() {
    return fdn::fail(indeterminate("AGENT_RUNTIME_PLAN_RECEIPT_INVALID",
                                   fdn::Error("Tessery did not return the exact authenticated plan receipt")));
}

std::unexpected<fdn::Error> bundle_unrecoverable() {
    return fdn::fail(indeterminate("AGENT_RUNTIME_PLAN_BUNDLE_UNRECOVERABLE",
                                   fdn::Error("the exact plan receipt exists but its private immutable bundle cannot "
                                              "be recovered; do not re-POST plan")));
}

// A plain 409, unlike the indeterminate errors above: here the local state has moved on, and the
// receipt itself is not in doubt.
std::unexpected<fdn::Error> intent_mismatch() {
    return fdn::fail("the local plan intent no longer matches this receipt query", 409,
                     "AGENT_RUNTIME_PLAN_INTENT_MISMATCH");
}

std::unexpected<fdn::Error> generation_stale() {
    return fdn::fail("a newer Runtime generation already owns this Task/Device lineage", 409,
                     "AGENT_RUNTIME_GENERATION_STALE");
}

// Places the folder beside the state file: "/srv/a/state.json" gives
// "/srv/a/rovoze-agent-runtime". A bare "state.json" has no parent path and gives nothing, which
// callers must handle.
std::optional<std::string> agent_runtime_folder(const std::string& state_path) {
    const std::filesystem::path parent = std::filesystem::path(state_path).parent_path();
    if (parent.empty()) return std::nullopt;
    return join_path(parent.native(), "rovoze-agent-runtime");
}

// The path relative to the runtime folder, as stored in the record. verify_plan_bundle builds it
// again from the key and compares, so writer and reader have to share this one form.
std::string bundle_binding(std::string_view plan_key) { return "bundles/" + std::string(plan_key) + ".zuzod"; }

// Takes what was asked for from the intent and what was produced from the envelope, so the
// envelope must have passed the receipt check first. Instance, run and pending command stay unset,
// which is what makes the new plan launchable.
RuntimePlanRecord record_from(const RuntimePlanIntent& intent, const AgentRuntimeEnvelope& e, std::string bundle_file) {
    RuntimePlanRecord r;
    r.schema = kRuntimePlanSchema;
    r.plan_key = intent.plan_key;
    r.lineage_key = intent.lineage_key;
    r.identity = intent.identity;
    r.plan_digest = e.plan_digest;
    r.exec_digest = e.exec_digest;
    r.bundle_sha256 = e.bundle_sha256;
    r.app_id = e.app_id;
    r.permission_ceiling = intent.permission_ceiling;
    r.permission_digest = intent.permission_digest;
    r.plan_command_id = intent.command_id;
    r.bundle_file = std::move(bundle_file);
    r.status = "planned";
    r.runtime_graph = e.runtime_graph;
    r.graph_digest = e.graph_digest;
    r.updated_at = e.observed_at;
    return r;
}

// Only a strictly newer stored generation makes the intent stale. With 4 stored, intents for 4 and
// 5 go on and 3 is refused; a lineage with no entry yet is not stale.
bool generation_is_stale(const PersistedAuthorityState& state, const RuntimePlanIntent& intent) {
    auto it = state.runtime_generations.find(intent.lineage_key);
    return it != state.runtime_generations.end() && it->second > intent.identity.runtime_generation;
}

// The plan is bound already: the same receipt gets the stored record back while its bundle still
// verifies. The file is read and hashed without the lock, then the record is looked at again.
fdn::http::Task<fdn::Result<RuntimePlanRecord>> rebind(const CapabilityAuthority& authority,
                                                       const RuntimePlanIntent& intent,
                                                       const AgentRuntimeEnvelope& envelope, RuntimePlanRecord stored) {
    if (!plan_record_matches_receipt(envelope, stored, intent.command_id)) co_return intent_mismatch();
    // Only success matters here, so the verified bytes are dropped inside the pool task.
    auto verified = co_await fdn::http::try_run_blocking([&]() -> fdn::Result<> {
        TRY(verify_plan_bundle(authority.state_path, stored));
        return {};
    });
    // Whatever the reason the bundle could not be verified, the caller gets the one indeterminate
    // error, which tells it not to post the plan again.
    if (!verified) co_return bundle_unrecoverable();
    auto lock = co_await lock_authority_state(authority);
    auto it = lock.state().runtime_plans.find(intent.plan_key);
    // The file and digest are compared too, because the hash just made speaks only for the bundle
    // named by the earlier copy.
    if (it == lock.state().runtime_plans.end() || !plan_record_matches_receipt(envelope, it->second, intent.command_id) ||
        it->second.bundle_file != stored.bundle_file || it->second.bundle_sha256 != stored.bundle_sha256)
        co_return intent_mismatch();
    // Returns the record as it is now, not the copy passed in, since its status or run may have
    // changed while the file was hashed.
    co_return it->second;
}

}  // namespace

// The three absence tests look at the envelope, not the record: a plan receipt names no run, yet a
// record that has been launched since still matches its receipt.
bool plan_record_matches_receipt(const AgentRuntimeEnvelope& e, const RuntimePlanRecord& r, std::string_view command_id) {
    return is_completed_receipt_for(e, "plan", command_id) && command_id == r.plan_command_id &&
           e.flow_ref == r.identity.flow_ref && e.version == r.identity.version && e.plan_digest == r.plan_digest &&
           e.exec_digest == r.exec_digest && e.bundle_sha256 == r.bundle_sha256 && e.app_id == r.app_id &&
           e.permission_digest == r.permission_digest && !e.instance_id && !e.run_id && !e.workspace_root_digest;
}

fdn::Result<std::string> persist_plan_bundle(const std::string& state_path, std::string_view plan_key,
                                             std::string_view bytes) {
    // The key becomes a file name, and lowercase hex keeps separators and dots out of it. A bundle
    // of exactly 67,108,864 bytes is accepted, one byte more is not.
    if (bytes.empty() || bytes.size() > kPlanBundleBound || !is_lower_hex_digest(plan_key))
        return fdn::fail("AGENT_RUNTIME_BUNDLE_INVALID: bundle or plan key is invalid");
    auto folder = agent_runtime_folder(state_path);
    if (!folder) return fdn::fail("Rovoze capability state has no parent directory");
    const std::string bundles = join_path(*folder, "bundles");
    // Plan bundles are private: the folders are the owner's alone.
    for (const auto& f : {*folder, bundles}) {
        if (auto made = fdn::create_folders(f, 0700); !made)
            return fdn::fail("AGENT_RUNTIME_BUNDLE_PERSIST_FAILED: " + made.error().described());
    }
    const std::string name = std::string(plan_key) + ".zuzod";
    fdn::ReplaceOptions options;
    options.mode = fdn::kSecretFileMode;
    // The random part keeps two writers of the same plan from sharing a temporary file. It lies in
    // the target's own folder so that the rename stays within one file system.
    options.temp_path = join_path(bundles, "." + name + ".tmp-" + fdn::uuid_v4());
    const std::string target = join_path(bundles, name);
    if (auto written = fdn::replace_file(target, bytes, options); !written)
        return fdn::fail(fdn::Error::context("AGENT_RUNTIME_BUNDLE_PERSIST_FAILED", written.error().error(target)));
    // Returns the relative binding, not the full path, so the record holds no absolute location.
    return bundle_binding(plan_key);
}

fdn::Result<std::string> verify_plan_bundle(const std::string& state_path, const RuntimePlanRecord& record) {
    // Checked before any file is opened: a record whose path is something like "bundles/../x"
    // differs from the one built from its key and is refused, so the read below cannot leave the
    // bundles folder through it.
    if (!is_lower_hex_digest(record.plan_key) || record.bundle_file != bundle_binding(record.plan_key))
        return fdn::fail("runtime bundle binding is not a confined plan-key path", 500,
                         "AGENT_RUNTIME_BUNDLE_BINDING_INVALID");
    auto folder = agent_runtime_folder(state_path);
    if (!folder)
        return fdn::fail("Rovoze capability state has no parent directory", 500, "AGENT_RUNTIME_BUNDLE_READ_FAILED");
    // The bound caps how much is read, so an oversized file fails here instead of filling memory.
    auto bytes = fdn::read_regular_file(join_path(*folder, record.bundle_file), kPlanBundleBound);
    const auto mismatch = [] {
        return fdn::fail("the local immutable bundle no longer matches its plan binding", 409,
                         "AGENT_RUNTIME_BUNDLE_DIGEST_MISMATCH");
    };
    if (!bytes) {
        // persist_plan_bundle refuses anything above the bound, so a larger file cannot be the
        // bundle that was written and is reported as a digest mismatch, not as gone.
        if (bytes.error().code == EFBIG) return mismatch();
        // Running short of descriptors or memory says nothing of the bundle, which a later launch finds.
        if (shortage_status(bytes.error()) == 503)
            return fdn::fail(bytes.error()
                                 .in("cannot read the immutable local plan bundle")
                                 .with_status(503, "AGENT_RUNTIME_BUNDLE_READ_FAILED"));
        // Read errors other than size and shortage end here, a missing file among them.
        return fdn::fail("the immutable local plan bundle is unavailable", 410, "AGENT_RUNTIME_BUNDLE_GONE");
    }
    // Hashed on every read, so a change made to the file after binding is noticed before the bytes
    // are used.
    if (bytes->empty() || plain_digest(*bytes) != record.bundle_sha256) return mismatch();
    // Hands over the very bytes that were hashed. The launch handler sends these and does not read
    // the file a second time, when it might differ.
    return std::move(*bytes);
}

fdn::http::Task<fdn::Result<RuntimePlanRecord>> bind_plan_receipt(const CapabilityAuthority& authority,
                                                                  const RuntimePlanIntent& intent,
                                                                  const AgentRuntimeEnvelope& envelope) {
    // Comes first, so the missing bundle reported below always belongs to an exact receipt for
    // this intent.
    if (!is_exact_plan_receipt(envelope, intent, intent.command_id)) co_return receipt_invalid();
    if (!envelope.bundle_base64) co_return bundle_unrecoverable();

    // Decoding and hashing up to 64 MiB is work for the blocking pool, not for an I/O thread.
    struct Decoded {
        std::string bytes;
        bool digest_matches = false;
    };
    // The lambda holds references to the envelope, which is fine because the coroutine waits here
    // until the pool task is done.
    auto decoded = co_await fdn::http::try_run_blocking([&]() -> fdn::Result<Decoded> {
        auto bytes = TRY(fdn::base64_decode(*envelope.bundle_base64));
        if (bytes.empty() || bytes.size() > kPlanBundleBound) return fdn::fail("bundle size out of bounds");
        // A wrong digest is passed on as a flag rather than an error, so that it gets a code of
        // its own, apart from undecodable or wrongly sized data.
        const bool matches = plain_digest(bytes) == envelope.bundle_sha256;
        return Decoded{std::move(bytes), matches};
    });
    if (!decoded)
        co_return fdn::fail(indeterminate(
            "AGENT_RUNTIME_PLAN_BUNDLE_INVALID",
            fdn::Error("the private immutable plan bundle is unreadable; do not re-POST plan")));
    if (!decoded->digest_matches)
        co_return fdn::fail(indeterminate(
            "AGENT_RUNTIME_PLAN_BUNDLE_DIGEST_MISMATCH",
            fdn::Error("the recovered private plan bundle does not match its receipt digest; do not re-POST plan")));

    // Copied out so the lock can end with the block: rebind reads the file first and then takes
    // the lock itself.
    std::optional<RuntimePlanRecord> stored;
    {
        auto lock = co_await lock_authority_state(authority);
        const auto& state = lock.state();
        auto bound = state.runtime_plans.find(intent.plan_key);
        if (bound != state.runtime_plans.end()) stored = bound->second;
    }
    if (stored) co_return co_await rebind(authority, intent, envelope, std::move(*stored));
    {
        auto lock = co_await lock_authority_state(authority);
        const auto& state = lock.state();
        auto pending = state.runtime_plan_intents.find(intent.plan_key);
        // Checked before the file is written, so a receipt for a changed or settled intent leaves
        // no bundle on disk. The same test is made again after the write.
        if (pending == state.runtime_plan_intents.end() || !same_plan_intent(pending->second, intent))
            co_return intent_mismatch();
        if (generation_is_stale(state, intent)) co_return generation_stale();
    }

    // The file goes before the record. In the other order a stop in between would leave a record
    // that names a bundle which is not there.
    auto persisted = co_await fdn::http::try_run_blocking(
        [&] { return persist_plan_bundle(authority.state_path, intent.plan_key, decoded->bytes); });
    if (!persisted)
        co_return fdn::fail(indeterminate(
            "AGENT_RUNTIME_PLAN_BUNDLE_PERSIST_UNKNOWN",
            fdn::Error::context("the exact plan receipt was verified but its private bundle could not be persisted",
                                std::move(persisted.error()))));
    // Frees up to 64 MiB that is no longer needed before waiting for the lock.
    decoded->bytes = std::string();
    RuntimePlanRecord record = record_from(intent, envelope, std::move(*persisted));

    // Both tests are repeated because the lock was free during the file write, when another
    // request may have bound the plan or a newer generation may have taken the lineage.
    auto lock = co_await lock_authority_state(authority);
    const auto& state = lock.state();
    auto pending = state.runtime_plan_intents.find(intent.plan_key);
    if (pending == state.runtime_plan_intents.end()) {
        // Bound or settled meanwhile by another request: only the same binding counts.
        auto bound = state.runtime_plans.find(intent.plan_key);
        if (bound != state.runtime_plans.end() && plan_record_matches_receipt(envelope, bound->second, intent.command_id))
            co_return bound->second;
        co_return intent_mismatch();
    }
    if (!same_plan_intent(pending->second, intent)) co_return intent_mismatch();
    if (generation_is_stale(state, intent)) co_return generation_stale();
    // The three changes belong in one commit. The stored generation is the one launch compares
    // with: once 5 replaces 4 here, a launch that still names 4 is refused as stale. Storing the
    // record but keeping the intent would leave the plan both pending and bound.
    auto& live = lock.change();
    live.runtime_generations.insert_or_assign(intent.lineage_key, intent.identity.runtime_generation);
    live.runtime_plans.insert_or_assign(intent.plan_key, record);
    live.runtime_plan_intents.erase(intent.plan_key);
    auto written = co_await lock.commit();
    // The bundle is on disk by now but the binding may still be open. The file name depends only
    // on the plan key, so binding the same receipt again replaces that file and does not add a
    // second one.
    if (!written)
        co_return fdn::fail(indeterminate(
            "AGENT_RUNTIME_PLAN_RECONCILIATION_PERSIST_UNKNOWN",
            fdn::Error::context("the exact plan receipt was verified but its local binding could not be closed",
                                std::move(written.error()))));
    co_return record;
}

fdn::http::Task<fdn::http::Response> record_plan_rejection(const CapabilityAuthority& authority, const RuntimePlanIntent& intent,
                                     const AgentRuntimeEnvelope& envelope) {
    auto lock = co_await lock_authority_state(authority);
    auto& live = lock.change();
    // Keyed by command, so recording the same rejection twice replaces the entry. It is written
    // even when the intent has already gone.
    live.runtime_command_tombstones.insert_or_assign(
        terminal_command_key("plan", intent.command_id),
        new_command_tombstone("plan", intent.command_id, intent.plan_key, intent, std::nullopt, envelope));
    // A different intent stored under the same plan key belongs to another command and is left
    // alone.
    if (auto p = live.runtime_plan_intents.find(intent.plan_key);
        p != live.runtime_plan_intents.end() && same_plan_intent(p->second, intent))
        live.runtime_plan_intents.erase(p);
    // Covers tombstone and intent removal together, so the intent does not vanish from the stored
    // state without a trace of its rejection.
    auto written = co_await lock.commit();
    if (!written)
        co_return capability_error_reply(indeterminate("AGENT_RUNTIME_REJECTION_PERSIST_UNKNOWN", std::move(written.error())));
    co_return command_rejected_reply(envelope);
}

// Meant for successful commands only, since "ok" is set to true without a test. The record passed
// in should be the settled one, because the instance and run ids are read from it and not from the
// envelope.
Value build_runtime_result(const AgentRuntimeEnvelope& e, const RuntimePlanRecord& r) {
    Value v = plan_binding_members(r, e.command_id);
    set_receipt_members(v, e);
    v.set("deviceId", r.identity.device_id);
    if (e.human_decisions) v.set("humanDecisions", *e.human_decisions);
    // A plan that has no run yet still gets the member, as null, so readers find the same keys
    // either way. The run id below works alike.
    v.set("instanceId", text_or_null(r.instance_id));
    // Detail and digest go out as a pair or not at all, so a reader never gets node detail without
    // the digest that goes with it.
    if (e.node_detail && e.detail_digest) {
        v.set("detailDigest", *e.detail_digest);
        v.set("nodeDetail", encode_run_node(*e.node_detail));
    }
    v.set("ok", true);
    v.set("replayed", e.replayed);
    v.set("runId", text_or_null(r.run_id));
    v.set("runtimeGeneration", r.identity.runtime_generation);
    v.set("schema", "re-diru.rovoze-agent-runtime-result.v1");
    v.set("sourceDigest", r.identity.source_digest);
    v.set("workerNodeId", r.identity.worker_node_id);
    return v;
}

}  // namespace rediru::capability
