/*
 * Decides which content types count as JSON for the signed command routes and reads each route's
 * body into its record. The extractors differ only in the table they pass: all share the default
 * size limit and the media type check below, which is handed to the body reader as a callback.
 */
#include "agent_runtime/runtime_codecs/runtime_requests.hpp"

#include "foundation/text.hpp"

namespace rediru::capability {

namespace {

// Plain range tests keep the answer independent of the locale and well defined for negative char
// values.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_runtime_json_media_type(std::string_view v) {
    // Bytes of 0x80 and above fail either way: as negative numbers below 0x20 where char is
    // signed, above 0x7E where it is not.
    for (char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    const std::size_t n = v.size();
    std::size_t i = 0;
    while (i < n && is_token_char(v[i])) ++i;
    if (i == 0 || i >= n || v[i] != '/') return false;
    const std::string_view type = v.substr(0, i);
    const std::size_t sub_start = ++i;
    std::size_t plus = std::string_view::npos;
    for (; i < n && v[i] != ';'; ++i) {
        if (!is_token_char(v[i])) return false;
        // A leading "+" belongs to the subtype, so "application/+json" has no suffix and is
        // refused. In "application/vnd.api+json" the plus is at 19, giving subtype "vnd.api" and
        // suffix "json".
        if (v[i] == '+' && i != sub_start) plus = i;
    }
    if (i == sub_start) return false;
    const std::size_t sub_end = plus == std::string_view::npos ? i : plus;
    const std::string_view subtype = v.substr(sub_start, sub_end - sub_start);
    const std::string_view suffix =
        plus == std::string_view::npos ? std::string_view() : v.substr(plus + 1, i - plus - 1);
    // Parameters: "name=value" after each ";", spaces before the name, a value of token characters
    // or a quoted string (spaces may follow the closing quote).
    while (i < n) {
        ++i;  // the ";"
        while (i < n && v[i] == ' ') ++i;
        const std::size_t name = i;
        while (i < n && is_token_char(v[i])) ++i;
        // A trailing ";" is refused here, since no name follows it.
        if (i == name || i >= n || v[i] != '=') return false;
        ++i;
        if (i < n && v[i] == '"') {
            // A backslash does not escape: the next quote ends the value, whatever stands before
            // it.
            for (++i; i < n && v[i] != '"'; ++i)
                if (v[i] == '\t') return false;
            if (i >= n) return false;
            ++i;
            while (i < n && v[i] == ' ') ++i;
        } else {
            const std::size_t value = i;
            while (i < n && is_token_char(v[i])) ++i;
            if (i == value) return false;
        }
        // Each pass must end at a ";" or at the end, which is what lets the next pass skip one
        // character unseen.
        if (i < n && v[i] != ';') return false;
    }
    return fdn::iequals(type, "application") && (fdn::iequals(subtype, "json") || fdn::iequals(suffix, "json"));
}

fdn::http::Task<fdn::Result<RuntimePlanRequest>> extract_runtime_plan_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kRuntimePlanRequest, fdn::http::kDefaultBodyLimit, is_runtime_json_media_type);
}

fdn::http::Task<fdn::Result<RuntimeLaunchRequest>> extract_runtime_launch_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kRuntimeLaunchRequest, fdn::http::kDefaultBodyLimit, is_runtime_json_media_type);
}

fdn::http::Task<fdn::Result<RuntimeInstanceRequest>> extract_runtime_instance_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kRuntimeInstanceRequest, fdn::http::kDefaultBodyLimit, is_runtime_json_media_type);
}

fdn::http::Task<fdn::Result<RuntimeNodeResultRequest>> extract_runtime_node_result_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kRuntimeNodeResultRequest, fdn::http::kDefaultBodyLimit, is_runtime_json_media_type);
}

fdn::http::Task<fdn::Result<RuntimeRerunRequest>> extract_runtime_rerun_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kRuntimeRerunRequest, fdn::http::kDefaultBodyLimit, is_runtime_json_media_type);
}

}  // namespace rediru::capability
