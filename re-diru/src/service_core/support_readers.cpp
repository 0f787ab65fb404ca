// The item readers of the handler support set.
#include "service_core/support_readers.hpp"

#include "foundation/json_record.hpp"

namespace rediru {

using fdn::json::Value;

namespace {

constexpr auto kProjectionItem = fdn::json::record<ProjectionItem>(
    "ProjectionItem", fdn::json::Lenient,
    fdn::json::member<&ProjectionItem::appId>("appId"),
    fdn::json::member<&ProjectionItem::instanceId>("instanceId"),
    fdn::json::member<&ProjectionItem::status>("status"));

}  // namespace

fdn::Result<ProjectionItem> decode_projection_item(const Value& item) {
    auto read = fdn::json::record_from_value(item, kProjectionItem);
    if (!read) return fdn::fail(read.error().text());
    return std::move(*read);
}

std::vector<Value> parse_jsonl_lines(const std::vector<std::string>& lines) {
    std::vector<Value> items;
    items.reserve(lines.size());
    for (const auto& line : lines) {
        fdn::json::Object item;
        if (auto parsed = fdn::json::parse(line)) item.emplace("json", std::move(*parsed));
        else item.emplace("raw", Value(utf8_lossy(line)));
        items.emplace_back(std::move(item));
    }
    return items;
}

std::vector<Value> collect_tail_lines(std::string_view text) {
    std::vector<Value> values;
    while (auto line = next_text_line(text)) {
        if (auto parsed = fdn::json::parse(*line)) values.push_back(std::move(*parsed));
    }
    return values;
}

}  // namespace rediru
