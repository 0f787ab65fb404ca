// The JSON-lines readers of the handler support set.
#include "service_core/support_readers.hpp"

namespace rediru {

using fdn::json::Value;

std::vector<Value> parse_jsonl_lines(const std::vector<std::string>& lines) {
    std::vector<Value> items;
    items.reserve(lines.size());
    // Each line yields one item, so an item's index is its line's index; an empty line is not a
    // JSON value and becomes {"raw": ""}.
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
    // `text` is this function's own view, shortened by each call until it is empty, which ends the
    // loop.
    while (auto line = next_text_line(text)) {
        if (auto parsed = fdn::json::parse(*line)) values.push_back(std::move(*parsed));
    }
    return values;
}

}  // namespace rediru
