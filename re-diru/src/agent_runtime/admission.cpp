/*
 * Decides whether a signed agent-runtime request may go on, and whether a stored record belongs to
 * it. The checks run from cheap to costly: identifiers and settings as plain text, then the
 * workspace, then the permission ceiling, and the first failure is returned as an error with a
 * status and a code. For the workspace, control goes from the mount lookup under the mount-state
 * lock to the signed lease and then to the folder the lease works in. The key, digest and
 * comparison helpers keep no state, so their answers depend only on the scope, lineage and records
 * passed in.
 */
#include "agent_runtime/admission.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "foundation/url.hpp"
#include "foundation/utf8.hpp"
#include "agent_runtime/answer_checks.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "rovoze_capability/model/runtime_text.hpp"
#include "workspace/workspace.hpp"

namespace rediru::capability {

namespace {

// Fixed here, whereas this service's own port and the facade's arrive in ReservedPorts;
// loopback_target refuses all three.
constexpr std::uint16_t kSessionBrokerPort = 3512;

std::unexpected<fdn::Error> refusal(int status, std::string_view code, std::string message) {
    return fdn::fail(std::move(message), status, std::string(code));
}

// `unsafe` means that something is there but is not a plain folder: a file, a socket, or a symlink
// even when it points to a folder.
enum class Entry { missing, unsafe, folder };

// The path's own entry, no link followed at its end.
Entry own_entry(const std::string& path) {
    struct stat st {};
    // Any lstat failure counts as missing, not just an absent name; a parent folder that may not
    // be searched ends in the same 410.
    if (::lstat(path.c_str(), &st) != 0) return Entry::missing;
    return S_ISDIR(st.st_mode) ? Entry::folder : Entry::unsafe;
}

// Compares text only, without touching the disk: "/a/./b" equals "/a/b", but a trailing slash
// still makes a difference. Links must already be resolved by the caller where they matter.
bool same_path(const std::string& a, const std::string& b) {
    return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// The lease's isolated folder is named by the lease and sits where it was recorded.
bool lease_root_is_own_directory(const std::string& recorded, const std::string& canonical,
                                 std::string_view lease_id) {
    // Only the last component must be free of links, so the recorded parent is resolved before it
    // is compared. Recorded "/tmp/leases/L1" with canonical "/private/tmp/leases/L1" passes for
    // lease "L1" when "/tmp" links to "/private/tmp"; a canonical path ending in another name
    // fails at once.
    const std::filesystem::path root(canonical);
    const std::filesystem::path recorded_path(recorded);
    if (!root.has_filename() || root.filename().native() != lease_id) return false;
    if (!recorded_path.has_parent_path() || !root.has_parent_path()) return false;
    auto parent = fdn::canonical_path(recorded_path.parent_path().native());
    return parent && same_path(*parent, root.parent_path().native());
}

// Holds its own copies, so the check can run on another thread. `root` is the folder to prove;
// `isolated_path` is set only when the lease has a folder of its own, and then both hold the same
// path.
struct LeaseRootInput {
    std::string root;
    std::optional<std::string> isolated_path;
    std::string lease_id;
};

fdn::Result<WorkspaceBinding> check_lease_root(const LeaseRootInput& in) {
    // The entry is looked at before canonicalization, which follows links and would hide that the
    // root itself is one.
    switch (own_entry(in.root)) {
        case Entry::missing:
            return refusal(410, "AGENT_RUNTIME_WORKSPACE_LEASE_ROOT_GONE", "the isolated Workspace lease root is unavailable");
        case Entry::unsafe:
            return refusal(403, "AGENT_RUNTIME_WORKSPACE_LEASE_ROOT_UNSAFE",
                           "the isolated Workspace lease root must be an existing non-symlink directory");
        case Entry::folder: break;
    }
    // The folder may vanish between the two looks at the disk, so a failure here is answered as
    // gone too.
    auto canonical = fdn::canonical_path(in.root);
    if (!canonical)
        return refusal(410, "AGENT_RUNTIME_WORKSPACE_LEASE_ROOT_GONE",
                       "the isolated Workspace lease root cannot be canonicalized");
    // Without an isolated folder the root is the mount's, which is not named after a lease, so the
    // name and parent test is skipped.
    if (in.isolated_path && !lease_root_is_own_directory(*in.isolated_path, *canonical, in.lease_id))
        return refusal(403, "AGENT_RUNTIME_WORKSPACE_LEASE_ROOT_REBOUND",
                       "the isolated Workspace lease root no longer resolves to this lease's own directory");
    // The digest is taken over the same UTF-8 text that is returned, not over the raw path bytes,
    // so root and digest agree even if the path held invalid UTF-8. It has to be computed before
    // `root` is moved away.
    std::string root = fdn::utf8_lossy(*canonical);
    std::string digest = plain_digest(root);
    return WorkspaceBinding{std::move(root), std::move(digest)};
}

// Runs inside the mount-state lock, because it reads the live state through a pointer; what it
// returns is a string of its own.
fdn::Result<std::string> check_mount_root(const MountState& live, std::string_view mount_id) {
    const WorkspaceMount* mount = find_mount(live, mount_id);
    if (!mount)
        return refusal(404, "AGENT_RUNTIME_WORKSPACE_MOUNT_UNKNOWN", "the selected Workspace mount is not registered locally");
    const std::string recorded = mount->canonical_root;
    switch (own_entry(recorded)) {
        case Entry::missing:
            return refusal(410, "AGENT_RUNTIME_WORKSPACE_ROOT_GONE", "the selected Workspace root is unavailable");
        case Entry::unsafe:
            return refusal(403, "AGENT_RUNTIME_WORKSPACE_ROOT_UNSAFE",
                           "the selected Workspace root must be an existing non-symlink directory");
        case Entry::folder: break;
    }
    auto canonical = fdn::canonical_path(recorded);
    if (!canonical)
        return refusal(410, "AGENT_RUNTIME_WORKSPACE_ROOT_GONE", "the selected Workspace root cannot be canonicalized");
    // Two separate bonds must hold: the recorded root still resolves to itself, and the mount id
    // is the one derived from that root. A link put in place of a parent folder breaks the first,
    // a record whose root was changed breaks the second.
    if (!same_path(*canonical, recorded) || mount_id_for_root(recorded) != mount_id)
        return refusal(403, "AGENT_RUNTIME_WORKSPACE_ROOT_REBOUND",
                       "the Workspace mount no longer resolves to its registered canonical root");
    return std::move(*canonical);
}

bool safe_glob(std::string_view glob) {
    if (glob.starts_with('/') || glob.starts_with('~')) return false;
    if (glob.find('\\') != std::string_view::npos || glob.find('\0') != std::string_view::npos) return false;
    // A colon in second place is how a Windows drive prefix such as "C:" looks, with or without a
    // slash after it.
    if (glob.size() > 1 && glob[1] == ':') return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = glob.find('/', start);
        const std::string_view piece = glob.substr(start, slash == std::string_view::npos ? glob.npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_ascii(std::string_view text) {
    // Read as unsigned char, since a plain char may be signed and would then never reach 0x80.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// The host as the entry writes it: after "://" and the authority's last "@", up to the port's ":"
// (one outside brackets) or the authority's end.
std::string_view written_host(std::string_view text) {
    std::string_view authority = text.substr(text.find("://") + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // In "[::1]:3000" the search for the port's colon starts at the "]" at index 4 and finds index
    // 5, so the colons inside the address do not cut it. Without a closing bracket it starts at 0.
    const auto close = authority.starts_with('[') ? authority.find(']') : 0;
    return authority.substr(0, authority.find(':', close == std::string_view::npos ? 0 : close));
}

// Answers for one network entry; one without a scheme is read as http, so "localhost:3000" works.
// A facade port of 0 stands for none and reserves nothing.
bool loopback_target(const std::string& entry, ReservedPorts reserved) {
    const std::string text = entry.find("://") != std::string::npos ? entry : "http://" + entry;
    // Only a host may hold other letters, which the parser brings to their ASCII form by the URL
    // rules (full-width "ｌｏｃａｌｈｏｓｔ" is localhost); anywhere else they stay refused.
    const std::string_view host_text = written_host(text);
    // host_text is a view into `text`, so the pointer difference is the host's offset. This holds
    // only while `text` is neither changed nor replaced.
    const auto host_at = static_cast<std::size_t>(host_text.data() - text.data());
    if (!is_ascii(std::string_view(text).substr(0, host_at)) ||
        !is_ascii(std::string_view(text).substr(host_at + host_text.size())))
        return false;
    // written_host only marks where other letters may stand; the decision below is made on the
    // parser's host.
    auto url = fdn::parse_url(text);
    if (!url || !url->has_host()) return false;
    // The host as the URL writes it decides, whatever the scheme: lower-cased and in dotted decimal
    // only for the special schemes, as given for any other ("foo://LOCALHOST" is not loopback).
    const auto host = url->host();
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
    // A bare host stays allowed; a port the entry names must not be one of ours.
    if (auto port = url->port())
        if (*port == reserved.own || *port == kSessionBrokerPort || (reserved.facade != 0 && *port == reserved.facade))
            return false;
    return true;
}

}  // namespace

fdn::Result<> check_opaque_identifier(std::string_view member, std::string_view value) {
    if (value.empty() || value.size() > 512 || has_control_character(value) ||
        value.find_first_of("/\\") != std::string_view::npos)
        return refusal(400, "AGENT_RUNTIME_SCOPE_INVALID", std::string(member) + " must be one bounded opaque identifier");
    return {};
}

fdn::Result<> check_runtime_configured(const RuntimeFacadeConfig& config, std::string_view device_id,
                                       std::string_view worker_node_id) {
    TRY(check_opaque_identifier("deviceId", device_id));
    TRY(check_opaque_identifier("workerNodeId", worker_node_id));
    // Comes after the identifiers, so a malformed request gets its 400 even while the facade is
    // unconfigured.
    if (config.failure)
        return refusal(503, "AGENT_RUNTIME_UNCONFIGURED", "the local Runtime facade is not configured");
    return {};
}

// Recomputes the digest from the signed scope and the command id and compares it with the signed
// key, so a key made for another command, claim or epoch does not match. An empty command id is
// refused before that.
bool command_idempotency_matches(std::string_view command_id, const VerifiedCapabilityContext& c) {
    if (command_id.empty()) return false;
    const SignedScope& s = c.scope;
    return command_idempotency_digest(s.tenant_id, s.task_id, command_id, s.claim_id, c.fencing_epoch) ==
           c.idempotency_key;
}

std::string plain_digest(std::string_view bytes) { return fdn::sha256_hex(bytes); }

// Tenant, project, task and workspace come from the signed scope, device and worker node from the
// request. The account, the mount and the source digest are in neither this key nor the plan key.
std::string runtime_lineage_key(const VerifiedCapabilityContext& c, const RuntimeLineageBinding& l) {
    const SignedScope& s = c.scope;
    return lineage_key(s.tenant_id, s.project_id, s.task_id, s.workspace_id, l.device_id, l.worker_node_id);
}

// `lineage` is the finished key from runtime_lineage_key, so plans of different lineages stay
// apart even with the same flow, version and generation.
std::string runtime_plan_key(std::string_view lineage, const RuntimeLineageBinding& l) {
    return plan_key(lineage, l.flow_ref, l.version, l.runtime_generation);
}

// Finding a record by its key is not enough: this also compares the account, the mount and the
// source digest, which the keys leave out. The workspace root is left to check_recorded_workspace.
bool identity_names_lineage(const RuntimeIdentity& id, const VerifiedCapabilityContext& c,
                            const RuntimeLineageBinding& l) {
    const SignedScope& s = c.scope;
    return id.tenant_id == s.tenant_id && id.account_id == s.account_id && id.project_id == s.project_id &&
           id.task_id == s.task_id && id.workspace_id == s.workspace_id && id.device_id == l.device_id &&
           id.worker_node_id == l.worker_node_id && id.workspace_mount_id == l.workspace_mount_id &&
           id.runtime_generation == l.runtime_generation && id.flow_ref == l.flow_ref && id.version == l.version &&
           id.source_digest == l.source_digest;
}

// The workspace and the context are held by reference and must outlive the task; the mount id is a
// copy in the coroutine frame, so the lambda below can refer to it across the suspension.
fdn::http::Task<fdn::Result<WorkspaceBinding>> bind_runtime_workspace(WorkspaceContext& workspace,
                                                                      const VerifiedCapabilityContext& context,
                                                                      std::string mount_id) {
    if (mount_id.empty() || mount_id.find_first_of("/\\") != std::string::npos)
        co_return refusal(400, "AGENT_RUNTIME_WORKSPACE_MOUNT_INVALID", "workspaceMountId must be one opaque mount identifier");
    // The mount lookup and its root's checks run under the mount-state lock, on the blocking pool.
    auto mount_root =
        co_await workspace.mounts.run_locked([&](MountState& live) { return check_mount_root(live, mount_id); });
    if (!mount_root) co_return fdn::fail(std::move(mount_root.error()));

    static constexpr std::array<std::string_view, 3> kModes{"worktree", "copy", "shared-write"};
    auto lease = co_await verify_physical_lease(workspace, context, context.workspace_lease_id, mount_id, kModes);
    if (!lease) co_return fdn::fail(std::move(lease.error()));

    // The lease's own folder wins over the mount's root, yet the mount has been checked in both
    // cases. With an isolated path "/leases/L1" that path is proven; without one the mount root is
    // looked at once more.
    LeaseRootInput input{lease->isolated_path.value_or(*mount_root), lease->isolated_path, lease->lease_id};
    // lstat and canonicalization may wait on the disk, so they run off the event loop. `input`
    // lives in this frame until the await ends, which makes the capture by reference valid.
    auto checked = co_await fdn::http::try_run_blocking([&] { return check_lease_root(input); });
    if (!checked) co_return fdn::fail(std::move(checked.error()));
    co_return std::move(*checked);
}

// Resolves the workspace afresh instead of relying on the recorded root, so a folder moved or
// relinked since the plan is noticed. `changed` is the message of the 409.
fdn::http::Task<fdn::Result<>> check_recorded_workspace(WorkspaceContext& workspace,
                                                        const VerifiedCapabilityContext& context, std::string mount_id,
                                                        const RuntimeIdentity& recorded, std::string changed) {
    auto bound = co_await bind_runtime_workspace(workspace, context, std::move(mount_id));
    if (!bound) co_return fdn::fail(std::move(bound.error()));
    if (bound->workspace_root != recorded.workspace_root ||
        bound->workspace_root_digest != recorded.workspace_root_digest)
        co_return refusal(409, "AGENT_RUNTIME_WORKSPACE_BINDING_MISMATCH", std::move(changed));
    co_return fdn::Result<>{};
}

// Matches only a recorded definite rejection of this very plan command. A tombstone that carries a
// runtime record does not count, and the stored intent must be present before it is compared.
bool tombstone_matches_plan_command(const RuntimeCommandTombstone& t, const RuntimePlanIntent& intent,
                                    std::string_view command_id) {
    return t.schema == kCommandTombstoneSchema && t.operation == "plan" && t.command_id == command_id &&
           t.plan_key == intent.plan_key && t.plan_intent && same_plan_intent(*t.plan_intent, intent) &&
           !t.runtime_record && is_exact_plan_rejection(t.envelope, intent, command_id);
}

// One bad glob refuses the whole list; an empty list passes.
bool workspace_globs_are_safe(const std::vector<std::string>& globs) {
    for (const auto& glob : globs)
        if (!safe_glob(glob)) return false;
    return true;
}

bool network_targets_are_loopback(const std::vector<std::string>& targets, ReservedPorts reserved) {
    for (const auto& target : targets)
        if (!loopback_target(target, reserved)) return false;
    return true;
}

fdn::Result<RuntimePermissionCeiling> check_permission_ceiling(const RuntimePermissionCeiling& ceiling,
                                                               std::string_view permission_digest,
                                                               ReservedPorts reserved) {
    // Everything below works on the normal form, and the normal form is what is returned, so a
    // caller should go on with the result and not with its own input.
    RuntimePermissionCeiling normal = TRY(normalize_permission_ceiling(ceiling));
    if (!workspace_globs_are_safe(normal.workspace))
        return refusal(400, "AGENT_RUNTIME_WORKSPACE_PERMISSION_INVALID",
                       "workspace permissions must be safe relative globs within the selected mount");
    if (!network_targets_are_loopback(normal.network, reserved))
        return refusal(403, "AGENT_RUNTIME_NETWORK_PERMISSION_DENIED",
                       "the local Runtime facade permits only explicitly approved loopback network access");
    // Taken over the normal form, so ["b", "a"] and ["a", "b"] have one digest. The signer must
    // therefore have hashed the sorted, trimmed lists.
    const std::string digest = json_value_digest(kPermissionCeilingLabel, encode_permission_ceiling(normal));
    if (!is_lower_hex_digest(permission_digest) || permission_digest != digest)
        return refusal(403, "AGENT_RUNTIME_PERMISSION_DIGEST_MISMATCH",
                       "permissionCeiling does not match its exact signed digest");
    return normal;
}

}  // namespace rediru::capability
