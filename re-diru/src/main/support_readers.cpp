// The query and item readers of the handler support set.
#include "main/support_readers.hpp"

#include "foundation/json_record.hpp"

namespace rediru {

using fdn::json::Value;

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a blank, a valid %XX is
// its byte, a "%" without two hex digits stays as it is; the bytes are then read as UTF-8.
std::string form_decode(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8_lossy(bytes);
}

PlainRejection query_rejection(std::string reason) {
    return PlainRejection{400, "Failed to deserialize query string: " + std::move(reason)};
}

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

constexpr auto kProjectionItem = fdn::json::record<ProjectionItem>(
    "ProjectionItem", fdn::json::Lenient,
    fdn::json::member<&ProjectionItem::appId>("appId"),
    fdn::json::member<&ProjectionItem::instanceId>("instanceId"),
    fdn::json::member<&ProjectionItem::status>("status"));

}  // namespace

std::expected<InstallQuery, PlainRejection> read_install_query(std::string_view raw_query) {
    InstallQuery query;
    while (!raw_query.empty()) {
        auto amp = raw_query.find('&');
        std::string_view pair = raw_query.substr(0, amp);
        raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (name == "appId" || name == "category") {
            auto& slot = name == "appId" ? query.appId : query.category;
            if (slot) return std::unexpected(query_rejection(duplicate_field(name)));
            slot = std::move(value);
        } else if (name == "overwrite") {
            if (query.overwrite) return std::unexpected(query_rejection(duplicate_field(name)));
            if (value == "true") query.overwrite = true;
            else if (value == "false") query.overwrite = false;
            else return std::unexpected(query_rejection("provided string was not `true` or `false`"));
        }
    }
    return query;
}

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
