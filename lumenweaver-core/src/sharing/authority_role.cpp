// authority_role_status: the device's authority role as the local gateway reports it, with the
// account's e-mail, the tenants it administers and the Cloud's relay trust added from the worker's
// Cloud. Only the gateway can fail the command; every Cloud failure falls back or is reported inside
// `cloudTrust`.
#include <chrono>
#include <string>

#include "foundation/http_client.hpp"
#include "sharing/cloud_projection.hpp"
#include "sharing/gateway_client.hpp"
#include "sharing/sharing_helpers.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_session.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

constexpr std::chrono::seconds kGatewayLimit{4};
constexpr std::chrono::seconds kCloudLimit{5};

struct CloudAnswer {
    enum class Kind { json, unreadable, failed } kind = Kind::failed;
    json::Value value;
    std::string error;
};

// One GET to the Cloud with the device token as Bearer credential. An error status fails it, and so
// does a redirect, which is not followed: it would carry the token to another place.
CloudAnswer cloud_get(const std::string& url, const std::string& token) {
    fdn::HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}};
    request.connect_timeout = request.total_timeout = kCloudLimit;
    request.max_response_bytes = kCloudReplyLimit;
    request.follow_redirects = false;
    auto reply = fdn::http_request(request);
    if (!reply) return {CloudAnswer::Kind::failed, {}, redact_secret(reply.error().text, token)};
    if (reply->status >= 300 && reply->status < 400)
        return {CloudAnswer::Kind::failed, {}, "HTTP " + std::to_string(reply->status) + " (redirect not followed)"};
    if (reply->status >= 400) return {CloudAnswer::Kind::failed, {}, "HTTP " + std::to_string(reply->status)};
    auto value = json::parse_in_text_order(reply->body);
    if (!value) return {CloudAnswer::Kind::unreadable, {}, value.error().text()};
    return {CloudAnswer::Kind::json, std::move(*value), {}};
}

json::Value status_object(std::string_view status, std::string_view error) {
    return json::Value::ordered_object().set("status", std::string(status)).set("error", std::string(error));
}

// The text at `pointer` when it is one; the empty text otherwise.
std::string text_at(const json::Value& value, std::string_view pointer) {
    const json::Value* at = json_at(value, pointer);
    return at && at->is_string() ? at->as_string() : std::string();
}

// The tenants the account administers, from the Cloud's memberships in their order.
json::Value administered_tenants(const json::Value& me) {
    json::Value tenants = json::Value::array();
    const json::Value* memberships = me.find("memberships");
    if (!memberships || !memberships->is_array()) return tenants;
    for (const json::Value& m : memberships->as_array()) {
        const json::Value* role = m.find("role");
        if (!role || !role->is_string() || (role->as_string() != "owner" && role->as_string() != "admin")) continue;
        // A `tenantId` of another type is not replaced by `tenant_id`: the membership is skipped.
        const json::Value* id = m.find("tenantId");
        if (!id) id = m.find("tenant_id");
        if (!id || !id->is_string() || id->as_string().empty()) continue;
        const json::Value* name = json_at(m, "/tenant/name");
        if (!name) name = m.find("name");
        const std::string shown = name && name->is_string() ? name->as_string() : id->as_string();
        tenants.push(json::Value::ordered_object()
                         .set("tenantId", id->as_string())
                         .set("role", role->as_string())
                         .set("name", shown));
    }
    return tenants;
}

}  // namespace

SharingResult read_authority_role_status(const platform::Environment& env) {
    const json::Value session = TRY(load_worker_session(env));
    const auto token = device_token(session);
    if (!token) return fdn::fail(std::string(kNoDeviceToken));

    const std::uint16_t port = gateway_port(env);
    auto reply = fdn::http_request(gateway_get(port, "/api/local/authority-role", *token, kGatewayLimit));
    if (!reply)
        return fdn::fail(fdn::Error::enclosed("local gateway :" + std::to_string(port) + " not reachable for authority-role (",
                                              fdn::Error::redacted(reply.error().error(), *token), ")"));
    if (reply->status >= 400)
        return fdn::fail("authority-role HTTP " + std::to_string(reply->status) + ": " + reply_text(reply->body, *token));
    auto parsed = json::parse_in_text_order(reply->body);
    if (!parsed) return fdn::fail(fdn::Error::context("authority-role unreadable", parsed.error()));
    json::Value gateway = std::move(*parsed);

    std::string cloud = json_str_field(session, "cloud");
    while (cloud.ends_with('/')) cloud.pop_back();
    // The token goes to the Cloud only where nobody on the way can read it.
    const bool cloud_usable = !cloud.empty() && cloud_origin_carries_token_safely(cloud);
    std::string email = json_str_field(session, "accountEmail");
    json::Value tenants = json::Value::array();
    if (cloud_usable) {
        CloudAnswer me = cloud_get(cloud + "/api/auth/me", *token);
        if (me.kind == CloudAnswer::Kind::json) {
            if (std::string e = text_at(me.value, "/account/email"); !e.empty()) email = std::move(e);
            tenants = administered_tenants(me.value);
        }
    }

    json::Value trust = json::Value::ordered_object().set("status", "not_checked");
    const std::string node_id = json_at(gateway, "/device/nodeId") ? text_at(gateway, "/device/nodeId")
                                                                    : json_str_field(session, "nodeId");
    const std::string tenant_id = json_at(gateway, "/preference/tenantId") ? text_at(gateway, "/preference/tenantId")
                                                                           : json_str_field(session, "tenantId");
    const std::string key_id = text_at(gateway, "/receipt/keyId");
    if (!cloud.empty() && !cloud_usable) {
        trust = status_object("unreachable", kCloudOriginRefused);
    } else if (!cloud.empty() && !tenant_id.empty() && (!node_id.empty() || !key_id.empty())) {
        std::string url = cloud + "/api/authority/relay-trust?tenantId=" + percent_encode_query(tenant_id);
        if (!node_id.empty()) url += "&nodeId=" + percent_encode_query(node_id);
        if (!key_id.empty()) url += "&keyId=" + percent_encode_query(key_id);
        CloudAnswer answer = cloud_get(url, *token);
        switch (answer.kind) {
            case CloudAnswer::Kind::json: trust = std::move(answer.value); break;
            case CloudAnswer::Kind::unreadable: trust = status_object("unreadable", answer.error); break;
            case CloudAnswer::Kind::failed: trust = status_object("unreachable", answer.error); break;
        }
    }

    if (!is_json_object(gateway)) return gateway;
    gateway.set("accountEmail", email);
    gateway.set("tenants", std::move(tenants));
    gateway.set("cloudTrust", std::move(trust));
    gateway.set("currentTenantId", json_str_field(session, "tenantId"));
    return gateway;
}

}  // namespace lwcore
