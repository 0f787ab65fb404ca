/*
 * Appends headers to an outgoing request, gives it a JSON body, and sets single-valued headers on
 * a reply.
 */
#include "agent_runtime/runtime_codecs/facade_headers.hpp"

#include <algorithm>

#include "foundation/text.hpp"

namespace rediru::capability {

void set_request_header(fdn::HttpRequest& request, std::string name, std::string value) {
    request.headers.emplace_back(std::move(name), std::move(value));
}

void set_caller_header(fdn::HttpRequest& request) {
    set_request_header(request, std::string(kCallerHeader), std::string(kCallerName));
}

void send_json_body(fdn::HttpRequest& request, const fdn::json::Value& body) {
    // Names are compared without case, so a "content-type" added earlier keeps its value. A caller
    // with its own type must add it before this call: added afterwards, it would stand beside the
    // default, because request headers are only appended.
    const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                   [](const auto& header) { return fdn::iequals(header.first, "content-type"); });
    if (!typed) request.headers.emplace_back("Content-Type", "application/json");
    request.body = fdn::json::to_compact(body);
}

std::optional<std::string> insert_static_header(fdn::http::Headers& headers, std::string_view name,
                                                std::string value) {
    return headers.set(name, std::move(value));
}

}  // namespace rediru::capability
