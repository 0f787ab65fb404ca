/*
 * Turns an Authorization header into a token, picks the authority to ask, and maps its answer to a
 * session or a failure. The functions share no state: get_rovoze_session calls bearer_token first,
 * then identity_origin, and passes the exchange's answer to session_of. Only when that fails does
 * it take rejection_detail from the same answer.
 */
#include "identity/session.hpp"

#include "service_core/support_readers.hpp"

namespace rediru {

using fdn::json::Value;

namespace {

constexpr std::size_t kDetailChars = 240;

// Only a missing member, or a document that is no object, gets the fallback: a member present as
// null stays null.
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
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    // The scheme and its space take 7 bytes, so substr(7) starts at the token.
    if (v.size() < 7 || !(v.starts_with("Bearer ") || v.starts_with("bearer "))) return std::nullopt;
    std::string_view token = fdn::trim_unicode_space(v.substr(7));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

fdn::Error token_missing() {
    return fdn::Error("Authorization: Bearer <rovoze-session> required", 401, std::string(kRovozeTokenMissing));
}

// The caller appends "/api/auth/me", so a slash left at the end would be doubled.
std::string identity_origin(const Environment& env) {
    std::string origin;
    if (auto v = env.text("ROVOZE_ORIGIN")) origin = std::move(*v);
    else if (auto p = env.text("ROVOZE_PUBLIC_ORIGIN")) origin = std::move(*p);
    else origin = kBuiltInIdentityOrigin;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

fdn::Result<RovozeSession> session_of(const IdentityAnswer& answer) {
    if (answer.status < 200 || answer.status > 299) {
        // A 302 is passed on as 302, while 0 or 1000 becomes 502.
        bool representable = answer.status >= 100 && answer.status <= 999;
        return fdn::fail("Rovoze session rejected", representable ? answer.status : 502,
                         std::string(kRovozeSessionInvalid));
    }
    // The 2xx status alone accepts the session: an incomplete or unparsable body leaves this empty
    // object, hence the fallbacks.
    Value reply = Value::object();
    if (answer.body_complete) {
        if (auto parsed = fdn::json::parse(answer.body)) reply = std::move(*parsed);
    }
    return RovozeSession{member_or(reply, "account", Value()), member_or(reply, "memberships", Value::array()),
                         member_or(reply, "authMode", Value())};
}

std::string rejection_detail(const IdentityAnswer& answer) {
    if (!answer.body_complete && !answer.body_capped) return {};
    return std::string(utf8_prefix(utf8_lossy(answer.body), kDetailChars));
}

}  // namespace rediru
