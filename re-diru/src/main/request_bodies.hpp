#pragma once
// The JSON request bodies of the main routes, read before a handler runs. All seven records are
// read leniently (an undeclared member is skipped), from the object form or the array form; a body
// that cannot be read as its record is refused as plain text (415, 413, 400 or 422) and the handler
// is not called. The run route reads its body optionally: every such failure means "no record".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"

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

// Each reads the record from a whole body; what follows the record's closing bracket is not
// examined. The error carries the reader's class (data, or syntax/end of input) and its text.
fdn::json::ParseResult<MountRequest> decode_mount_request(std::string_view body);
fdn::json::ParseResult<LeaseRequest> decode_lease_request(std::string_view body);
fdn::json::ParseResult<CheckpointRequest> decode_checkpoint_request(std::string_view body);
fdn::json::ParseResult<MergeRequest> decode_merge_request(std::string_view body);
fdn::json::ParseResult<RollbackRequest> decode_rollback_request(std::string_view body);
fdn::json::ParseResult<RunRequest> decode_run_request(std::string_view body);
fdn::json::ParseResult<CurationRequest> decode_curation_request(std::string_view body);

// The decoder of a record type, for the body extraction of the routes.
template <class R>
fdn::json::ParseResult<R> decode_body(std::string_view body);
template <> inline fdn::json::ParseResult<MountRequest> decode_body(std::string_view b) { return decode_mount_request(b); }
template <> inline fdn::json::ParseResult<LeaseRequest> decode_body(std::string_view b) { return decode_lease_request(b); }
template <> inline fdn::json::ParseResult<CheckpointRequest> decode_body(std::string_view b) { return decode_checkpoint_request(b); }
template <> inline fdn::json::ParseResult<MergeRequest> decode_body(std::string_view b) { return decode_merge_request(b); }
template <> inline fdn::json::ParseResult<RollbackRequest> decode_body(std::string_view b) { return decode_rollback_request(b); }
template <> inline fdn::json::ParseResult<RunRequest> decode_body(std::string_view b) { return decode_run_request(b); }
template <> inline fdn::json::ParseResult<CurationRequest> decode_body(std::string_view b) { return decode_curation_request(b); }

}  // namespace rediru
