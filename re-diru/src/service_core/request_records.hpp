#pragma once
// The records that requests of the main routes carry, each beside the table it is read by.
//
// Bodies: read by the framework's JSON body extraction (fdn::http::extract_json_body) before a
// handler does anything else. All seven are lenient (an undeclared member is skipped with its
// value) and read from the object form or the array form; a body that cannot be read as its record
// is refused as plain text (415, 413, 400 or 422) and the handler goes no further. The run route
// reads its body optionally: every such failure means "no record".
//
// Query strings: read by read_query over the table of the record.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/json_record.hpp"
#include "service_core/query.hpp"

namespace rediru {

struct MountRequest {
    std::string path;
    std::optional<std::string> sourceKind;
};

struct LeaseRequest {
    std::string mode;
    fdn::json::Value holder;  // null when absent
    std::optional<std::uint64_t> ttlMs;
    std::optional<std::string> fromRevision;
    std::optional<std::string> fromSnapshotId;
};

struct CheckpointRequest {
    std::string graphCheckpointId;
};

struct MergeRequest {
    std::vector<std::string> leaseIds;
};

struct RollbackRequest {
    std::optional<std::string> toRevision;
};

struct RunRequest {
    fdn::json::Value params;  // null when absent
    std::optional<std::uint64_t> wallMs;
    std::optional<std::uint64_t> idleMs;
    std::optional<std::string> workspaceMountId;
    std::optional<std::string> workspaceMode;
};

struct CurationRequest {
    std::vector<std::string> appIds;
};

inline constexpr auto kMountRequest = fdn::json::record<MountRequest>(
    "MountRequest", fdn::json::Lenient,
    fdn::json::member<&MountRequest::path>("path"),
    fdn::json::member<&MountRequest::sourceKind>("sourceKind").defaulted());

inline constexpr auto kLeaseRequest = fdn::json::record<LeaseRequest>(
    "LeaseRequest", fdn::json::Lenient,
    fdn::json::member<&LeaseRequest::mode>("mode"),
    fdn::json::member<&LeaseRequest::holder>("holder").defaulted(),
    fdn::json::member<&LeaseRequest::ttlMs>("ttlMs").defaulted(),
    fdn::json::member<&LeaseRequest::fromRevision>("fromRevision").defaulted(),
    fdn::json::member<&LeaseRequest::fromSnapshotId>("fromSnapshotId").defaulted());

inline constexpr auto kCheckpointRequest = fdn::json::record<CheckpointRequest>(
    "CheckpointRequest", fdn::json::Lenient,
    fdn::json::member<&CheckpointRequest::graphCheckpointId>("graphCheckpointId"));

inline constexpr auto kMergeRequest = fdn::json::record<MergeRequest>(
    "MergeRequest", fdn::json::Lenient,
    fdn::json::member<&MergeRequest::leaseIds>("leaseIds"));

inline constexpr auto kRollbackRequest = fdn::json::record<RollbackRequest>(
    "RollbackRequest", fdn::json::Lenient,
    fdn::json::member<&RollbackRequest::toRevision>("toRevision").defaulted());

inline constexpr auto kRunRequest = fdn::json::record<RunRequest>(
    "RunRequest", fdn::json::Lenient,
    fdn::json::member<&RunRequest::params>("params").defaulted(),
    fdn::json::member<&RunRequest::wallMs>("wallMs").defaulted(),
    fdn::json::member<&RunRequest::idleMs>("idleMs").defaulted(),
    fdn::json::member<&RunRequest::workspaceMountId>("workspaceMountId").defaulted(),
    fdn::json::member<&RunRequest::workspaceMode>("workspaceMode").defaulted());

inline constexpr auto kCurationRequest = fdn::json::record<CurationRequest>(
    "CurationRequest", fdn::json::Lenient,
    fdn::json::member<&CurationRequest::appIds>("appIds"));

// The query string of the bundle-install route. Other names in the query are ignored.
struct InstallQuery {
    std::optional<std::string> appId;
    std::optional<std::string> category;
    std::optional<bool> overwrite;
};

inline constexpr std::array kInstallQuery = {
    query_member<&InstallQuery::appId>("appId"),
    query_member<&InstallQuery::category>("category"),
    query_member<&InstallQuery::overwrite>("overwrite"),
};

}  // namespace rediru
