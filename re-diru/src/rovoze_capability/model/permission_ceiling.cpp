/*
 * Brings a permission ceiling into one normal form and digests that form. Two ceilings that differ
 * only in entry order, repeats or outer white space therefore get the same digest. Normalising
 * comes first, so a ceiling with an invalid entry yields the refusal and no digest.
 */
#include "rovoze_capability/model/permission_ceiling.hpp"

#include <algorithm>

#include "rovoze_capability/model/digests.hpp"
#include "rovoze_capability/model/runtime_text.hpp"

namespace rediru::capability {

fdn::Result<std::vector<std::string>> normalize_ceiling_list(const std::vector<std::string>& list,
                                                             std::string_view member) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& entry : list) {
        std::string_view t = fdn::trim_unicode_space(entry);
        // The checks see the trimmed text: 512 counts the bytes left after trimming, and a tab at
        // either end is removed, while one in the middle is refused.
        if (t.empty() || t.size() > 512 || has_control_character(t))
            return fdn::fail("permissionCeiling." + std::string(member) + " contains an invalid value", 400,
                             "AGENT_RUNTIME_PERMISSION_INVALID");
        out.emplace_back(t);
    }
    // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a,
    // b, b and then a, b.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

fdn::Result<RuntimePermissionCeiling> normalize_permission_ceiling(const RuntimePermissionCeiling& c) {
    RuntimePermissionCeiling out;
    // The lists are checked in this order and the first refusal returns, so its text names the
    // earliest bad list.
    out.tools = TRY(normalize_ceiling_list(c.tools, "tools"));
    out.network = TRY(normalize_ceiling_list(c.network, "network"));
    out.workspace = TRY(normalize_ceiling_list(c.workspace, "workspace"));
    out.secrets = TRY(normalize_ceiling_list(c.secrets, "secrets"));
    return out;
}

fdn::Result<std::string> permission_ceiling_digest(const RuntimePermissionCeiling& c) {
    RuntimePermissionCeiling normalized = TRY(normalize_permission_ceiling(c));
    return json_value_digest(kPermissionCeilingLabel, encode_permission_ceiling(normalized));
}

}  // namespace rediru::capability
