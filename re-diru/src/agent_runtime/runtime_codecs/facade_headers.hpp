#pragma once
// The headers and body that re-diru puts on its requests to the runtime facade, and the one way a
// capability reply's fixed headers are set.
//
// A facade request is built in this order: the bearer token (set_request_header with
// "Authorization" and "Bearer <token>"), the caller (set_caller_header), and only for a call that
// carries JSON, send_json_body. A header value holding a control byte other than tab (a line feed,
// DEL) is refused by the HTTP client when the request is sent: nothing leaves, and the send fails.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http_client.hpp"
#include "foundation/http_server.hpp"
#include "foundation/json.hpp"

namespace rediru::capability {

inline constexpr std::string_view kCallerHeader = "x-lw-caller";
inline constexpr std::string_view kCallerName = "re-diru";

// Adds the header after those already there; one of the same name stays.
void set_request_header(fdn::HttpRequest& request, std::string name, std::string value);
// x-lw-caller: re-diru.
void set_caller_header(fdn::HttpRequest& request);
// The value's compact text (members in byte order of their names) becomes the body, replacing any
// earlier one; Content-Type application/json is added unless the request has a Content-Type.
void send_json_body(fdn::HttpRequest& request, const fdn::json::Value& body);
// Sets the reply header to this one value, dropping every earlier value of the name; the value it
// had before, if any.
std::optional<std::string> insert_static_header(fdn::http::Headers& headers, std::string_view name, std::string value);

}  // namespace rediru::capability
