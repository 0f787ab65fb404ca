/*
 * Turns an Authorization value into the reply for the local client by way of one call to the
 * identity authority. The token is extracted first, then the origin is read and the exchange made,
 * and its outcome is mapped to a status and a JSON document. The authority's status alone decides
 * between acceptance and rejection; its body only supplies details.
 */
#include "main/identity_session.hpp"

#include <cstdlib>

#include "foundation/text.hpp"
#include "main/identity_exchange.hpp"
#include "main/support_readers.hpp"

namespace rediru {

using fdn::json::Object;
using fdn::json::Value;

namespace {

constexpr std::size_t kDetailChars = 240;

Value failure(std::string error, std::string code) {
    Object o;
    o.emplace("ok", Value(false));
    o.emplace("error", Value(std::move(error)));
    o.emplace("code", Value(std::move(code)));
    return Value(std::move(o));
}

using fdn::env_text;

// The fallback stands in only for a missing member or a document that is no object; a member
// present as null is returned as null.
Value member_or(const Value& doc, std::string_view name, Value fallback) {
    if (doc.is_object()) {
        auto it = doc.as_object().find(name);
        if (it != doc.as_object().end()) return it->second;
    }
    return fallback;
}

}  // namespace

std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
    if (!authorization) return std::nullopt;
    std::string_view v = *authorization;
    // Checked over the whole value before the token is cut out, so a CR or LF cannot reach the
    // header sent onward.
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    if (v.size() < 7 || !(v.starts_with("Bearer ") || v.starts_with("bearer "))) return std::nullopt;
    // "Bearer   abc " yields "abc"; a value with nothing but blanks after the scheme yields no
    // token.
    std::string_view token = trim_white_space(v.substr(7));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::string identity_origin() {
    std::string origin;
    if (auto v = env_text("ROVOZE_ORIGIN")) origin = std::move(*v);
    else if (auto p = env_text("ROVOZE_PUBLIC_ORIGIN")) origin = std::move(*p);
    else origin = kBuiltInIdentityOrigin;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

SessionCheckReply check_rovoze_session(std::optional<std::string_view> authorization) {
    // The token comes first: without one, no environment is read and nothing goes out.
    auto token = bearer_token(authorization);
    if (!token)
        return {401, failure("Authorization: Bearer <rovoze-session> required", "ROVOZE_TOKEN_MISSING")};

    std::string origin = identity_origin();
    IdentityExchange exchange = exchange_identity_me(origin + "/api/auth/me", *token);

    if (exchange.client_error) return {500, failure(*exchange.client_error, "HTTP_CLIENT")};

    if (!exchange.status) {
        Value doc = failure("Rovoze /api/auth/me unreachable: " + exchange.transport_error, "ROVOZE_NETWORK");
        doc.as_object().emplace("rovozeOrigin", Value(origin));
        return {502, std::move(doc)};
    }

    int status = *exchange.status;
    if (status >= 200 && status <= 299) {
        // An incomplete or unparsable body leaves this empty object, and the reply is still 200,
        // with null account and authMode and an empty memberships list.
        Value reply = Value::object();
        if (exchange.body_complete) {
            if (auto parsed = fdn::json::parse(exchange.body)) reply = std::move(*parsed);
        }
        Object doc;
        doc.emplace("ok", Value(true));
        doc.emplace("schema", Value(kRovozeSessionSchema));
        doc.emplace("account", member_or(reply, "account", Value()));
        doc.emplace("memberships", member_or(reply, "memberships", Value::array()));
        doc.emplace("authMode", member_or(reply, "authMode", Value()));
        doc.emplace("rovozeOrigin", Value(origin));
        return {200, Value(std::move(doc))};
    }

    // A body cut short by our own size bound still yields its first characters; a body whose
    // reading failed yields none.
    std::string detail;
    if (exchange.body_complete || exchange.body_capped)
        detail = std::string(utf8_prefix(utf8_lossy(exchange.body), kDetailChars));
    Value doc = failure("Rovoze session rejected", "ROVOZE_SESSION_INVALID");
    doc.as_object().emplace("detail", Value(std::move(detail)));
    doc.as_object().emplace("rovozeOrigin", Value(origin));
    // The authority's own status is passed on, so its 401 stays 401, and a 302, which is not
    // followed, arrives as 302. A number outside 100-999, such as 0, becomes 502.
    bool representable = status >= 100 && status <= 999;
    return {representable ? status : 502, std::move(doc)};
}

}  // namespace rediru
