#include "service_core/replies.hpp"

#include "foundation/json.hpp"

namespace rediru {

namespace {

int status_of(const fdn::Error& error) { return error.status ? error.status : 500; }

}  // namespace

fdn::http::Response error_reply(const fdn::Error& error) {
    fdn::json::Value body = fdn::json::Value::object();
    body.set("ok", false);
    body.set("error", error.text);
    return fdn::http::Response::json(status_of(error), body);
}

fdn::http::Response capability_error_reply(const fdn::Error& error) {
    fdn::json::Value inner = fdn::json::Value::object();
    inner.set("code", error.code);
    inner.set("message", error.text);
    fdn::json::Value body = fdn::json::Value::object();
    body.set("error", std::move(inner));
    body.set("ok", false);
    return fdn::http::Response::json(status_of(error), body);
}

}  // namespace rediru
