/*
 * Turns JSON request bodies into plain structs. Each constexpr record pairs JSON member names with
 * struct fields, and each decode function hands its record and the shared kBodyOptions to
 * json::read_record, which yields the struct or an error. The header's decode_body picks the
 * decoder from the struct type, so a new body needs a struct, a record, a decode function and a
 * specialisation.
 */
#include "main/request_bodies.hpp"

#include "foundation/json_record.hpp"

namespace rediru {

namespace json = fdn::json;
using json::member;

namespace {

// Every body record is lenient: an undeclared member is skipped with its value.
constexpr auto kMountRequest = json::record<MountRequest>(
    "MountRequest", json::Lenient,
    member<&MountRequest::path>("path"),
    member<&MountRequest::sourceKind>("sourceKind").defaulted());

// An array body carries no names, so the order of these lines is what gives its elements their
// meaning: the third element is ttlMs. Reordering them would change how such a body reads.
constexpr auto kLeaseRequest = json::record<LeaseRequest>(
    "LeaseRequest", json::Lenient,
    member<&LeaseRequest::mode>("mode"),
    member<&LeaseRequest::holder>("holder").defaulted(),
    member<&LeaseRequest::ttlMs>("ttlMs").defaulted(),
    member<&LeaseRequest::fromRevision>("fromRevision").defaulted(),
    member<&LeaseRequest::fromSnapshotId>("fromSnapshotId").defaulted());

constexpr auto kCheckpointRequest = json::record<CheckpointRequest>(
    "CheckpointRequest", json::Lenient,
    member<&CheckpointRequest::graphCheckpointId>("graphCheckpointId"));

constexpr auto kMergeRequest = json::record<MergeRequest>(
    "MergeRequest", json::Lenient,
    member<&MergeRequest::leaseIds>("leaseIds"));

constexpr auto kRollbackRequest = json::record<RollbackRequest>(
    "RollbackRequest", json::Lenient,
    member<&RollbackRequest::toRevision>("toRevision").defaulted());

// All five members are defaulted, so {} is a complete record, with params null and the optionals
// empty.
constexpr auto kRunRequest = json::record<RunRequest>(
    "RunRequest", json::Lenient,
    member<&RunRequest::params>("params").defaulted(),
    member<&RunRequest::wallMs>("wallMs").defaulted(),
    member<&RunRequest::idleMs>("idleMs").defaulted(),
    member<&RunRequest::workspaceMountId>("workspaceMountId").defaulted(),
    member<&RunRequest::workspaceMode>("workspaceMode").defaulted());

// Holds a string list just as MergeRequest does, but stays a type of its own because decode_body
// chooses the decoder by type.
constexpr auto kCurationRequest = json::record<CurationRequest>(
    "CurationRequest", json::Lenient,
    member<&CurationRequest::appIds>("appIds"));

// A request body is read up to the record's closing bracket; what follows is not examined.
constexpr json::ReadOptions kBodyOptions{json::Input::Bytes, true, false};

}  // namespace

// The struct's strings own their text, so the decoded record does not depend on body staying
// alive.
json::ParseResult<MountRequest> decode_mount_request(std::string_view body) {
    return json::read_record(body, kMountRequest, kBodyOptions);
}
json::ParseResult<LeaseRequest> decode_lease_request(std::string_view body) {
    return json::read_record(body, kLeaseRequest, kBodyOptions);
}
json::ParseResult<CheckpointRequest> decode_checkpoint_request(std::string_view body) {
    return json::read_record(body, kCheckpointRequest, kBodyOptions);
}
json::ParseResult<MergeRequest> decode_merge_request(std::string_view body) {
    return json::read_record(body, kMergeRequest, kBodyOptions);
}
json::ParseResult<RollbackRequest> decode_rollback_request(std::string_view body) {
    return json::read_record(body, kRollbackRequest, kBodyOptions);
}
json::ParseResult<RunRequest> decode_run_request(std::string_view body) {
    return json::read_record(body, kRunRequest, kBodyOptions);
}
json::ParseResult<CurationRequest> decode_curation_request(std::string_view body) {
    return json::read_record(body, kCurationRequest, kBodyOptions);
}

}  // namespace rediru
