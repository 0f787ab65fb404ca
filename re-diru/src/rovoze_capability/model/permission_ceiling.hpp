#pragma once
// The most an agent app may use while the local runtime runs a signed plan: four lists of texts.
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/json_record.hpp"

namespace rediru::capability {

struct RuntimePermissionCeiling {
    std::vector<std::string> tools;
    std::vector<std::string> network;
    std::vector<std::string> workspace;
    std::vector<std::string> secrets;
    friend bool operator==(const RuntimePermissionCeiling&, const RuntimePermissionCeiling&) = default;
};

// Read strictly wherever it appears, also inside stored records that skip members they do not know.
inline constexpr auto kRuntimePermissionCeilingRecord = fdn::json::record<RuntimePermissionCeiling>(
    "RuntimePermissionCeiling", fdn::json::Strict, fdn::json::member<&RuntimePermissionCeiling::tools>("tools"),
    fdn::json::member<&RuntimePermissionCeiling::network>("network"),
    fdn::json::member<&RuntimePermissionCeiling::workspace>("workspace"),
    fdn::json::member<&RuntimePermissionCeiling::secrets>("secrets"));

constexpr const auto& json_table(std::type_identity<RuntimePermissionCeiling>) {
    return kRuntimePermissionCeilingRecord;
}

inline fdn::json::ParseResult<RuntimePermissionCeiling> deserialize_runtime_permission_ceiling(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text) {
    return fdn::json::decode<RuntimePermissionCeiling>(text, fdn::json::stored_document(input));
}

// JSON value form: the four lists as arrays of strings (the value type keeps names in byte order).
inline fdn::json::Value encode_permission_ceiling(const RuntimePermissionCeiling& ceiling) {
    return fdn::json::encode(ceiling);
}

// One list trimmed of Unicode white space at both ends, checked (not empty, at most 512 bytes, no
// control character), sorted by bytes and without repeats. `member` names the list in the refusal:
// 400 AGENT_RUNTIME_PERMISSION_INVALID "permissionCeiling.<member> contains an invalid value".
fdn::Result<std::vector<std::string>> normalize_ceiling_list(const std::vector<std::string>& list,
                                                             std::string_view member);
fdn::Result<RuntimePermissionCeiling> normalize_permission_ceiling(const RuntimePermissionCeiling& ceiling);

// The ceiling digest a signed `permissionDigest` must equal: normalised, encoded, canonical bytes,
// domain digest "rovoze.agent-app.permission-ceiling.v1".
fdn::Result<std::string> permission_ceiling_digest(const RuntimePermissionCeiling& ceiling);

}  // namespace rediru::capability
