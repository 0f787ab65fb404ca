/*
 * Parses a command's arguments once and keeps the outcome, failure included, so that a bad payload
 * is reported only when a reader asks for a key. The readers go through member(), which settles
 * payload kind, parse failure and absence; they then check the JSON type and return a copy.
 */
#include "commands/command_args.hpp"

#include "foundation/json_record.hpp"

namespace lwcore {

namespace json = fdn::json;

// Empty text is parsed as an empty object, so a required key is then reported as missing and not
// as a parse failure. Raw bytes are never parsed.
CommandArgs::CommandArgs(std::string command, std::string_view args_json, bool bytes)
    : command_(std::move(command)),
      bytes_(bytes),
      parsed_(bytes ? fdn::Result<json::Value>() : json::parse_value(args_json.empty() ? "{}" : args_json)) {}

std::unexpected<fdn::Error> CommandArgs::invalid(std::string_view key, std::string_view cause) const {
    return invalid(key, fdn::Error(std::string(cause)));
}

std::unexpected<fdn::Error> CommandArgs::invalid(std::string_view key, fdn::Error cause) const {
    return fdn::fail(fdn::Error::context("invalid args `" + std::string(key) + "` for command `" + command_ + "`", std::move(cause)));
}

fdn::Result<const json::Value*> CommandArgs::member(std::string_view key, bool required) const {
    // Has to come first: for a bytes payload parsed_ holds only a default value, which says
    // nothing about the arguments.
    if (bytes_)
        return invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload");
    if (!parsed_) return invalid(key, parsed_.error());
    // Arguments that are not an object name no member.
    const json::Value* v = parsed_->find(key);
    // A member that is present but null passes here; the typed readers then refuse it by type.
    if (!v && required) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
    return v;
}

fdn::Result<std::string> CommandArgs::text(std::string_view key) const {
    const json::Value* v = TRY(member(key, true));
    if (!v->is_string()) return invalid(key, json::type_error(*v, "a string").text());
    return v->as_string();
}

fdn::Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
    const json::Value* v = TRY(member(key, false));
    // Absent and null end alike here, but a value of another type is still an error.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return invalid(key, json::type_error(*v, "a string").text());
    return v->as_string();
}

fdn::Result<bool> CommandArgs::boolean(std::string_view key) const {
    const json::Value* v = TRY(member(key, true));
    if (!v->is_bool()) return invalid(key, json::type_error(*v, "a boolean").text());
    return v->as_bool();
}

fdn::Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
    const json::Value* v = TRY(member(key, false));
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_bool()) return invalid(key, json::type_error(*v, "a boolean").text());
    return v->as_bool();
}

fdn::Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
    const json::Value* v = TRY(member(key, true));
    // The upper bound given here is what lets the cast below keep the number intact.
    auto n = json::detail::unsigned_from(*v, "u32", UINT32_MAX);
    if (!n) return invalid(key, n.error().text());
    return static_cast<std::uint32_t>(*n);
}

fdn::Result<json::Value> CommandArgs::value(std::string_view key) const {
    const json::Value* v = TRY(member(key, true));
    return *v;
}

// Unlike value(), a JSON null comes back as not given.
fdn::Result<std::optional<json::Value>> CommandArgs::optional_value(std::string_view key) const {
    const json::Value* v = TRY(member(key, false));
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

}  // namespace lwcore
