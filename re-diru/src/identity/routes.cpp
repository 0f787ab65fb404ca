#include "identity/routes.hpp"

#include <optional>
#include <string>

#include "foundation/json.hpp"
#include "identity/session.hpp"
#include "service_core/replies.hpp"

namespace rediru {

namespace {

using fdn::json::Object;
using fdn::json::Value;

// The failure form of this route: the plain form with the error's code, and "rovozeOrigin" and
// "detail" where the failure has them. Every failure of the route is written here.
fdn::http::Response session_failure(fdn::Error error, const std::string* origin = nullptr,
                                    const std::string* detail = nullptr) {
    error.with_member("code", error.code);
    if (origin) error.with_member("rovozeOrigin", *origin);
    if (detail) error.with_member("detail", *detail);
    return error_reply(error);
}

fdn::http::Response session_reply(const RovozeSession& session, const std::string& origin) {
    Object doc;
    doc.emplace("ok", Value(true));
    doc.emplace("schema", Value(kRovozeSessionSchema));
    doc.emplace("account", session.account);
    doc.emplace("memberships", session.memberships);
    doc.emplace("authMode", session.auth_mode);
    doc.emplace("rovozeOrigin", Value(origin));
    return fdn::http::Response::json(200, Value(std::move(doc)));
}

}  // namespace

fdn::http::Task<fdn::http::Response> get_rovoze_session(const IdentityContext& ctx, fdn::http::Request& req) {
    // The token comes first: without one, no environment is read and nothing goes out.
    auto token = bearer_token(req.headers.get("authorization"));
    if (!token) co_return session_failure(token_missing());

    const std::string origin = identity_origin(*ctx.environment);
    // The outbound call blocks for up to 12 seconds (ctx.timeout): it runs on the outbound pool, off the I/O
    // threads and away from the file and git work of the blocking pool.
    auto answer = co_await fdn::http::run_outbound(
        [&origin, &token, &ctx] { return exchange_identity_me(origin + "/api/auth/me", *token, ctx.timeout); });
    if (!answer) co_return session_failure(answer.error(), &origin);
    auto session = session_of(*answer);
    if (!session) {
        const std::string detail = rejection_detail(*answer);
        co_return session_failure(session.error(), &origin, &detail);
    }
    co_return session_reply(*session, origin);
}

}  // namespace rediru
