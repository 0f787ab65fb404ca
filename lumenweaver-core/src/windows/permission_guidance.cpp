/*
 * Builds the permission answer as an ordered JSON object and works out its `needsAttention` flag.
 * permission_guidance makes both items through permission_item, and has the finished array judged
 * by permissions_need_attention before it moves into the reply. Nothing is kept between calls.
 */
#include "windows/permission_guidance.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

json::Value permission_item(std::string_view id, std::string_view label, bool required, std::string_view status,
                            std::string_view detail) {
    return json::Value::ordered_object()
        .set("id", id)
        .set("label", label)
        .set("required", required)
        .set("status", status)
        .set("detail", detail);
}

}  // namespace

bool permissions_need_attention(const json::Value& permissions) {
    if (!permissions.is_array()) return false;
    for (const json::Value& item : permissions.as_array()) {
        const json::Value* required = item.find("required");
        // An item whose `required` is absent, not a boolean or false is passed over, whatever its
        // status says.
        if (!required || !required->is_bool() || !required->as_bool()) continue;
        const std::string* status = json::string_member(item, "status");
        // A status that is missing or not text counts as not granted.
        if (!status || *status != "granted") return true;
    }
    return false;
}

json::Value permission_guidance() {
    json::Value permissions = json::Value::array();
    permissions.push(permission_item(
        "files", "Controlled Folder Access", false, "manual",
        "If Windows Security blocks writes, allow Lumenweaver once in ransomware protection settings."));
    permissions.push(permission_item("screen", "Screen Capture", false, "not-required",
                                     "Windows normally grants browser screenshots without a separate permanent prompt."));
    // Taken before the array is moved into the reply below. Neither item is required, so "manual"
    // does not count and the flag is false.
    const bool attention = permissions_need_attention(permissions);
    return json::Value::ordered_object()
        .set("ok", true)
        .set("platform", "linux")
        .set("permissions", std::move(permissions))
        .set("needsAttention", attention);
}

}  // namespace lwcore
