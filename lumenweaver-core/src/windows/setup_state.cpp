/*
 * Keeps setup state in one JSON file per kind and merges page payloads into it. Storing loads the
 * file, lays the payload over the result, stamps the time and writes, in that order. Each load
 * starts from the defaults, so the three known members exist even when the file lacks them.
 * Nothing is held in memory between calls.
 */
#include "windows/setup_state.hpp"

#include "foundation/fs.hpp"
#include "foundation/time.hpp"
#include "shell_log/shell_log.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

// Far beyond any page's setup state; a larger file is not read.
constexpr std::size_t kMaxSetupStateBytes = 1 << 20;

// The members of an object value in their order (an ordered object) or in name order (a sorted one).
template <class F>
void for_each_member(const json::Value& object, F&& f) {
    // A value that is neither kind of object has no members to visit, so `f` is not called.
    if (object.is_ordered_object()) {
        for (const auto& [name, value] : object.as_ordered_object()) f(name, value);
    } else if (object.is_object()) {
        for (const auto& [name, value] : object.as_object()) f(name, value);
    }
}

}  // namespace

json::Value default_setup_state() {
    return json::Value::ordered_object().set("completed", false).set("reason", "").set("updatedAt", nullptr);
}

bool json_truth(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::Null: return false;
        case json::Kind::Bool: return v.as_bool();
        case json::Kind::UInt: return v.as_u64() != 0;
        case json::Kind::Int: return v.as_i64() != 0;
        case json::Kind::Double: return v.as_double() != 0.0;
        // Only the length counts: the text "false" is true.
        case json::Kind::String: return !v.as_string().empty();
        case json::Kind::Array:
        case json::Kind::Object:
        case json::Kind::OrderedObject: return true;
    }
    return false;
}

json::Value parse_setup_state(std::optional<std::string_view> content) {
    json::Value state = default_setup_state();
    if (content) {
        // Parsing in text order yields an ordered object, which is what lets the page's own
        // members keep their order through a load and a store.
        if (auto parsed = json::parse_value_in_text_order(*content); parsed && parsed->is_ordered_object())
            for_each_member(*parsed, [&](const std::string& name, const json::Value& value) { state.set(name, value); });
    }
    const json::Value* completed = state.find("completed");
    // Only `completed` is brought to a boolean, so a file with 1 gives true and one with null
    // gives false; `reason` and `updatedAt` stay as the file has them.
    state.set("completed", completed && json_truth(*completed));
    return state;
}

void apply_setup_payload(json::Value& state, const std::optional<json::Value>& payload) {
    if (!payload) return;
    for_each_member(*payload, [&](const std::string& name, const json::Value& value) {
        if (name == "completed") state.set("completed", json_truth(value));
        else if (name == "reason") {
            // A reason of another type leaves the earlier one in place.
            if (value.is_string()) state.set("reason", value);
        } else if (name != "updatedAt") {
            state.set(name, value);
        }
    });
}

std::filesystem::path setup_state_file(const std::filesystem::path& data_dir, std::string_view kind) {
    return data_dir / ("desktop-setup-state-" + std::string(kind) + ".json");
}

json::Value load_setup_state(const std::filesystem::path& data_dir, std::string_view kind) {
    auto content = fdn::read_regular_file(setup_state_file(data_dir, kind).string(), kMaxSetupStateBytes);
    // The view points into `content`, which lives until the parse has returned its own value.
    return parse_setup_state(content ? std::optional<std::string_view>(*content) : std::nullopt);
}

json::Value store_setup_state(const std::filesystem::path& data_dir, std::string_view kind,
                              const std::optional<json::Value>& payload) {
    json::Value state = load_setup_state(data_dir, kind);
    apply_setup_payload(state, payload);
    // Set after the merge, so the time is the shell's own and not one from the file or the page.
    state.set("updatedAt", fdn::utc_rfc3339(fdn::now(), fdn::SecondsForm::millis));
    (void)fdn::create_folders(data_dir.string());
    const std::string target = setup_state_file(data_dir, kind).string();
    if (auto written = fdn::replace_file(target, json::to_indented(state) + "\n"); !written)
        append_core_log("desktop setup state write failed: " + written.error().error(target).message());
    return state;
}

}  // namespace lwcore
