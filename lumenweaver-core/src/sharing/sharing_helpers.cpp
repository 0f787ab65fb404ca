/*
 * Reads loosely shaped JSON without raising errors: a missing member, a wrong type or a bad
 * pointer comes back as an empty text, a null pointer or no value, so callers test one result. The
 * sign-in probe builds on these readers, comparing the account in the worker config with the one
 * in the broker's status, and gives false at the first condition that does not hold. The other
 * functions turn bytes, paths and errors into text. No state is kept between calls.
 */
#include "sharing/sharing_helpers.hpp"

#include <charconv>

#include "foundation/utf8.hpp"

namespace lwcore {

namespace json = fdn::json;

std::string percent_encode_query(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte above 0x7F would be negative and index kHex out of range.
        // As unsigned, 0xC3 splits into 12 and 3 and gives "%C3".
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

bool is_json_object(const json::Value& value) { return value.is_object() || value.is_ordered_object(); }

std::string json_str_field(const json::Value& value, std::string_view name) {
    const json::Value* member = value.find(name);
    return member && member->is_string() ? member->as_string() : std::string();
}

// Follows one token per turn. The result points into `value`, so it must not outlive it; an empty
// pointer gives `value` itself.
const json::Value* json_at(const json::Value& value, std::string_view pointer) {
    const json::Value* at = &value;
    while (!pointer.empty()) {
        if (pointer.front() != '/') return nullptr;
        pointer.remove_prefix(1);
        const std::size_t end = pointer.find('/');
        std::string_view raw = pointer.substr(0, end);
        pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Escapes are decoded in a single pass, so "~01" becomes "~1" and not "/". A "~"
            // before any other character stays as it is.
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token.push_back(raw[++i] == '0' ? '~' : '/');
            } else {
                token.push_back(raw[i]);
            }
        }
        if (is_json_object(*at)) {
            at = at->find(token);
        } else if (at->is_array()) {
            std::size_t index = 0;
            auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
            // An index must be the whole token in plain decimal: "", "-1", "2x", "01" and an
            // overflowing number are all refused, as is an index equal to the array's size.
            if (ec != std::errc() || p != token.data() + token.size() || token.empty() ||
                (token.size() > 1 && token.front() == '0') || index >= at->as_array().size())
                return nullptr;
            at = &at->as_array()[index];
        } else {
            return nullptr;
        }
        if (!at) return nullptr;
    }
    return at;
}

std::optional<std::string> check_identity_summary(const json::Value& worker_config) {
    std::string id = json_str_field(worker_config, "deviceId");
    // The prefix takes 4 characters, so sizes 5 to 164 leave 1 to 160 for the loop, which starts
    // right after it.
    if (id.size() < 5 || id.size() > 164 || !id.starts_with("dev_")) return std::nullopt;
    for (std::size_t i = 4; i < id.size(); ++i) {
        const char c = id[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return std::nullopt;
    }
    return id;
}

fdn::Result<json::Value> session_broker_status_or_down(const SessionBrokerHandle* broker) {
    if (!broker) return fdn::fail("Core session broker is not running");
    return broker_session_status(*broker);
}

std::string format_self_reserve_unreadable(const fdn::Error& error) {
    return fdn::Error::context("self-reserve unreadable", error).text;
}

bool probe_signed_in(const json::Value& worker_config, const json::Value& broker_status) {
    if (!is_json_object(broker_status)) return false;
    const json::Value* signed_in = broker_status.find("signedIn");
    if (!signed_in || !signed_in->is_bool() || !signed_in->as_bool()) return false;
    if (json_str_field(broker_status, "authority") != "verified") return false;
    const std::string account = json_str_field(worker_config, "platformAccountId");
    // Without this, a config that names no account would match a status whose account id is an
    // empty text.
    if (account.empty()) return false;
    const json::Value* id = json_at(broker_status, "/account/id");
    return id && id->is_string() && id->as_string() == account;
}

fdn::Result<std::filesystem::path> user_home_folder(const platform::Environment& env) {
    auto home = env.raw("HOME");
    if (!home) home = env.raw("USERPROFILE");
    if (!home) return fdn::fail("cannot locate the user home directory");
    return std::filesystem::path(*home);
}

std::string display_text(const std::filesystem::path& path) { return fdn::utf8_lossy(path.native()); }

}  // namespace lwcore
