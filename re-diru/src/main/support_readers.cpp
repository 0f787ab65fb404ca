// The query and item readers of the handler support set.
#include "main/support_readers.hpp"

#include "foundation/json_record.hpp"

namespace rediru {

using fdn::json::Value;

namespace {

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

constexpr auto kProjectionItem = fdn::json::record<ProjectionItem>(
    "ProjectionItem", fdn::json::Lenient,
    fdn::json::member<&ProjectionItem::appId>("appId"),
    fdn::json::member<&ProjectionItem::instanceId>("instanceId"),
    fdn::json::member<&ProjectionItem::status>("status"));

}  // namespace

fdn::Result<InstallQuery> read_install_query(std::string_view raw_query) {
    InstallQuery query;
    // Names other than the three read here are passed over without an error, and a field that
    // never appears keeps what a fresh InstallQuery holds.
    for (auto& [name, value] : fdn::http::form_pairs(raw_query)) {
        if (name == "appId" || name == "category") {
            auto& slot = name == "appId" ? query.appId : query.category;
            // What counts is whether the slot is set, not whether its text is non-empty, so an
            // empty first value still makes a second one a duplicate.
            if (slot) return fdn::fail(fdn::http::query_error(duplicate_field(name)));
            slot = std::move(value);
        } else if (name == "overwrite") {
            if (query.overwrite) return fdn::fail(fdn::http::query_error(duplicate_field(name)));
            // Only these two exact lowercase spellings pass; `True`, `1` or an empty value fails
            // the whole query.
            if (value == "true") query.overwrite = true;
            else if (value == "false") query.overwrite = false;
            else return fdn::fail(fdn::http::query_error("provided string was not `true` or `false`"));
        }
    }
    return query;
}

fdn::Result<ProjectionItem> decode_projection_item(const Value& item) {
    auto read = fdn::json::record_from_value(item, kProjectionItem);
    // Only the reader's error text is carried into the new error.
    if (!read) return fdn::fail(read.error().text());
    return std::move(*read);
}

// Gives one item per line in the same order, so no input is lost: the lines `{"a":1}` and `oops`
// become `{"json":{"a":1}}` and `{"raw":"oops"}`.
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

// Unlike parse_jsonl_lines, this drops lines that are not JSON, so the result can be shorter than
// the text has lines.
std::vector<Value> collect_tail_lines(std::string_view text) {
    std::vector<Value> values;
    while (auto line = next_text_line(text)) {
        if (auto parsed = fdn::json::parse(*line)) values.push_back(std::move(*parsed));
    }
    return values;
}

}  // namespace rediru
