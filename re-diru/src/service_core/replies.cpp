/*
 * Turns an error into a JSON failure reply in one of two shapes, which differ in whether "error"
 * holds the text or an object with code and message. Both writers start from the error's attached
 * members, set their own on top, then build the reply with the error's status and put the attached
 * headers on it last.
 */
#include "service_core/replies.hpp"

#include "foundation/json.hpp"
#include "foundation/reply_parts.hpp"

namespace rediru {

namespace {

// A status of 0 means the error has none.
int status_of(const fdn::Error& error) { return error.status ? error.status : 500; }

// The error's own members of the body, set after the attached ones so that none of those can
// change them.
fdn::json::Value body_with_members(const fdn::Error& error) {
    fdn::json::Value body = fdn::json::Value::object();
    for (const auto& [name, value] : fdn::reply_parts_of(error).members) body.set(name, value);
    return body;
}

fdn::http::Response with_headers(fdn::http::Response reply, const fdn::Error& error) {
    for (const auto& [name, value] : fdn::reply_parts_of(error).headers) reply.headers.set(name, value);
    return reply;
}

}  // namespace

fdn::http::Response error_reply(const fdn::Error& error) {
    fdn::json::Value body = body_with_members(error);
    body.set("ok", false);
    body.set("error", error.text);
    return with_headers(fdn::http::Response::json(status_of(error), body), error);
}

fdn::http::Response capability_error_reply(const fdn::Error& error) {
    fdn::json::Value inner = fdn::json::Value::object();
    // The code goes inside "error", so an attached member named "code" stays beside it and does
    // not clash.
    inner.set("code", error.code);
    inner.set("message", error.text);
    fdn::json::Value body = body_with_members(error);
    body.set("error", std::move(inner));
    body.set("ok", false);
    return with_headers(fdn::http::Response::json(status_of(error), body), error);
}

}  // namespace rediru
