// The JSON side of the HTTP server: JSON replies and the rejections of unreadable JSON bodies.
#include "foundation/http_server.hpp"
#include "foundation/json.hpp"

namespace fdn::http {

Response Response::json(int status, const json::Value& value) {
    Response r;
    r.status = status;
    r.headers.add("content-type", "application/json");
    r.body = json::to_compact(value);
    return r;
}

Error json_body_error(const json::ParseError& error) {
    if (error.cls == json::ErrorClass::Data)
        return Error::context("Failed to deserialize the JSON body into the target type", error).with_status(422);
    return Error::context("Failed to parse the request body as JSON", error).with_status(400);
}

}  // namespace fdn::http
