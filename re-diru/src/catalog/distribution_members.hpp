#pragma once
// The members of a distribution and the state each has on this machine, looked up in two indexes
// built per overview request: the catalog index (the catalog scan's apps, with the states the
// app-instance projection gave them) and the projects index (the LW projects, then the runtime
// manager's console projects, which win a shared alias). Nothing here reads the disk or fails.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace rediru {

// The trimmed text of the first listed member that is a JSON string with something besides white
// space; nothing when there is none or `value` is not an object.
std::optional<std::string> first_text(const fdn::json::Value& value, std::initializer_list<std::string_view> names);

// Copies each listed member `source` has (null included) into `target`, replacing it there.
void copy_present_members(const fdn::json::Value& source, fdn::json::Value& target,
                          std::initializer_list<std::string_view> names);

// The name a reference stands for: the id of "urn:...:<id>@<version>", else the last component of a
// Windows-style path (either separator, drive letters and UNC prefixes read as such on every
// platform). Nothing for a blank text, a path ending in "..", or only a drive or a root.
std::optional<std::string> reference_alias(std::string_view text);

// Alias (as given, and ASCII-lower-cased) to state record, compared byte for byte. Each record is
// held once, however many aliases name it.
struct StateIndex {
    std::deque<fdn::json::Value> records;
    std::map<std::string, const fdn::json::Value*, std::less<>> by_alias;
};

void index_state_record(StateIndex& index, const std::vector<std::string>& aliases, fdn::json::Value record);

struct StateIndexes {
    // The catalog's app records themselves by their id, inside the catalog-scan document (which must
    // outlive the indexes): a member's state record is made from its app when a member names one,
    // not for every app beforehand.
    StateIndex catalog;
    StateIndex projects;
    bool projection_available = false;
    const fdn::json::Value* projection_error = nullptr;  // a non-empty text, when not available
};
StateIndexes build_state_indexes(const fdn::json::Value& catalog_scan, const fdn::json::Value& projects,
                                 const fdn::json::Value& console);

// The record a member entry names, by its id, then the aliases of its references; nullptr when
// none does. It lives as long as the index (for the catalog index: the catalog-scan document).
const fdn::json::Value* find_member_state(const StateIndex& index, const fdn::json::Value& entry);

// One member record per element of `members` (a JSON array), in order.
fdn::json::Value project_distribution_members(const fdn::json::Value& members, const StateIndexes& indexes);

}  // namespace rediru
