// libFuzzer target for the agent-runtime request codecs: the five command bodies (strict records),
// the snapshot and receipt query strings and the routes' own media-type grammar. The input's first
// byte picks the reader, the rest is its input. Bodies and queries that read are written back and
// read again the same; refusals carry the route's status and a text.
#include <cstdint>
#include <string>
#include <vector>

#include "agent_runtime/runtime_codecs/runtime_queries.hpp"
#include "agent_runtime/runtime_codecs/runtime_requests.hpp"
#include "foundation/http_server.hpp"
#include "foundation/text.hpp"
#include "fuzz_records.hpp"

using fuzz::require;
using namespace rediru::capability;

namespace {

// A query record's members as the query they came from: texts as they are, numbers in decimal.
std::string as_query(const fdn::json::Value& encoded) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, value] : encoded.as_object()) {
        if (value.is_string()) pairs.emplace_back(name, value.as_string());
        else if (value.is_number()) pairs.emplace_back(name, fdn::json::to_compact(value));
    }
    return fdn::http::form_serialize(pairs);
}

template <class T>
void query(std::string_view raw, fdn::Result<T> (*extract)(const fdn::http::Request&)) {
    auto req = fdn::http::Request::make("GET", "/q?" + std::string(raw));
    require(req.query == raw, "the request's query is the text after ?");
    auto read = extract(req);
    if (!read) {
        fuzz::require_reason(read.error(), "a runtime query");
        require(read.error().status == 400, "a query refusal is 400");
        return;
    }
    const fdn::json::Value encoded = fdn::json::encode(*read);
    auto again = extract(fdn::http::Request::make("GET", "/q?" + as_query(encoded)));
    require(again.has_value(), "a query written from its record reads back");
    require(fdn::json::encode(*again) == encoded, "a query written from its record reads back the same");
}

void media_type(std::string_view value) {
    if (!is_runtime_json_media_type(value)) return;
    require(value.size() > 12 && fdn::iequals(value.substr(0, 12), "application/"), "a JSON media type is of type application");
    std::string upper(value);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    require(is_runtime_json_media_type(upper), "a media type's case changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto input = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 8) {
        case 0: fuzz::body_record(kRuntimePlanRequest, input); break;
        case 1: fuzz::body_record(kRuntimeLaunchRequest, input); break;
        case 2: fuzz::body_record(kRuntimeInstanceRequest, input); break;
        case 3: fuzz::body_record(kRuntimeNodeResultRequest, input); break;
        case 4: fuzz::body_record(kRuntimeRerunRequest, input); break;
        case 5: query(input, &extract_runtime_snapshot_query); break;
        case 6: query(input, &extract_runtime_receipt_query); break;
        default: media_type(input); break;
    }
    return 0;
}
