#pragma once
// Reading a desktop command's arguments, the same for every command of the shell: each member of the
// page's argument object by its exact name; an optional member that is absent or null is not given; a
// required member must be there (one of any JSON value also takes null). Every failure reads
// "invalid args `<argument>` for command `<command>`: <cause>", the cause being "command <command>
// missing required key <argument>", "command <command> expected a value for key <argument> but the
// IPC call used a bytes payload", or the JSON reader's own text for a value of the wrong type or range.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace lwcore {

class CommandArgs {
public:
    // `bytes`: the page sent raw bytes instead of an argument object.
    CommandArgs(std::string command, std::string_view args_json, bool bytes);

    fdn::Result<std::string> text(std::string_view key) const;
    fdn::Result<std::optional<std::string>> optional_text(std::string_view key) const;
    fdn::Result<bool> boolean(std::string_view key) const;
    fdn::Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    // 0 to 4294967295: negative, fractional and larger numbers are refused.
    fdn::Result<std::uint32_t> u32(std::string_view key) const;
    // Any JSON value, null included.
    fdn::Result<fdn::json::Value> value(std::string_view key) const;
    fdn::Result<std::optional<fdn::json::Value>> optional_value(std::string_view key) const;

private:
    // The member's value; nullptr when it is absent (an error when it is required).
    fdn::Result<const fdn::json::Value*> member(std::string_view key, bool required) const;
    std::unexpected<fdn::Error> invalid(std::string_view key, std::string_view cause) const;
    std::unexpected<fdn::Error> invalid(std::string_view key, fdn::Error cause) const;

    std::string command_;
    bool bytes_;
    fdn::Result<fdn::json::Value> parsed_;
};

}  // namespace lwcore
