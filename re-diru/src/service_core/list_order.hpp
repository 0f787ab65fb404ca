#pragma once
// The one order of every list that re-diru answers, cuts, compares, digests or writes.
//
// Every order rests on one text key compared byte by byte (unsigned UTF-8 bytes, which is code
// point order): no locale, no case folding, no numbers read out of digit runs. Every sort is stable,
// and a descending sort compares with the sides swapped instead of reversing an ascending result,
// so equal keys keep their gathering order in both directions. Nothing here fails or drops an
// element: an element without a usable key sorts with the empty key.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.hpp"

namespace rediru {

// The member's text when `record` is an object whose member `name` is a JSON string; the empty
// text otherwise (not an object, member absent, or null/number/boolean/array/object there).
std::string_view member_sort_key(const fdn::json::Value& record, std::string_view name);

// Text order: unsigned bytes, shorter prefix first.
bool text_precedes(std::string_view a, std::string_view b) noexcept;

// Distribution key "<id key>@<version key>", compared as one whole text (so "a-b@1" < "a@2").
bool distribution_precedes(const fdn::json::Value& a, const fdn::json::Value& b);

using JsonList = std::vector<fdn::json::Value>;
using JsonEntry = std::pair<std::string, fdn::json::Value>;

void sort_runs(JsonList& runs);                      // "runId", descending
void sort_log_sources_by_mtime(JsonList& sources);   // "mtime", descending
void sort_log_sources_by_label(JsonList& sources);   // "label", ascending
void sort_archived_apps(JsonList& apps);             // "appId", ascending
void sort_catalog_entries(JsonList& entries);        // "name", ascending
void sort_projects(JsonList& projects);              // "id", ascending
void sort_distributions(JsonList& distributions);    // distribution key, ascending
void sort_category_apps(JsonList& apps);             // "appId", ascending
void sort_texts(std::vector<std::string>& texts);    // the text itself, ascending
void sort_json_entries(std::vector<JsonEntry>& entries);  // member name, ascending

// An object built from (name, value) pairs: names in text order, and of pairs with the same name
// only the last one given remains.
fdn::json::Value object_from_entries(std::vector<JsonEntry> entries);

// The lease ids of a merge request as the signed lease set is compared with them: text order,
// each id once.
std::vector<std::string> sorted_unique_texts(std::vector<std::string> texts);

}  // namespace rediru
