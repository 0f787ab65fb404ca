/*
 * Sorts JSON records, name and value pairs, and plain texts by one byte-wise comparison. Records
 * are reduced to a text key, either one string member or id and version joined, and text_precedes
 * decides between keys. The named sorts only choose the member and the direction for
 * sort_by_member. Building an object and removing duplicates both sort first and rely on equal
 * items then standing side by side.
 */
#include "service_core/list_order.hpp"

#include <algorithm>

namespace rediru {

using fdn::json::Value;

// The result views the string inside `record`, so it must not outlive the record or a change to
// it.
std::string_view member_sort_key(const Value& record, std::string_view name) {
    if (!record.is_object()) return {};
    const auto& members = record.as_object();
    auto it = members.find(name);
    if (it == members.end() || !it->second.is_string()) return {};
    return it->second.as_string();
}

bool text_precedes(std::string_view a, std::string_view b) noexcept {
    // std::string_view compares through char_traits<char>, which compares as unsigned char.
    return a.compare(b) < 0;
}

namespace {

// Missing parts count as empty, so a record with neither gives "@". Versions compare as text too:
// "a@10" precedes "a@9", because '1' is below '9'.
std::string distribution_key(const Value& record) {
    std::string key(member_sort_key(record, "id"));
    key += '@';
    key += member_sort_key(record, "version");
    return key;
}

// Records without a string under `name` have the empty key, so they come first in ascending order
// and last in descending order. A numeric "mtime" is such a case.
void sort_by_member(JsonList& list, std::string_view name, bool descending) {
    if (list.size() < 2) return;
    std::stable_sort(list.begin(), list.end(), [name, descending](const Value& x, const Value& y) {
        auto kx = member_sort_key(x, name);
        auto ky = member_sort_key(y, name);
        return descending ? text_precedes(ky, kx) : text_precedes(kx, ky);
    });
}

}  // namespace

// Uses the same key as sort_distributions, so a pairwise comparison agrees with the sorted list.
bool distribution_precedes(const Value& a, const Value& b) {
    return text_precedes(distribution_key(a), distribution_key(b));
}

void sort_runs(JsonList& runs) { sort_by_member(runs, "runId", true); }
void sort_log_sources_by_mtime(JsonList& sources) { sort_by_member(sources, "mtime", true); }
void sort_log_sources_by_label(JsonList& sources) { sort_by_member(sources, "label", false); }
void sort_archived_apps(JsonList& apps) { sort_by_member(apps, "appId", false); }
void sort_catalog_entries(JsonList& entries) { sort_by_member(entries, "name", false); }
void sort_projects(JsonList& projects) { sort_by_member(projects, "id", false); }
void sort_category_apps(JsonList& apps) { sort_by_member(apps, "appId", false); }

void sort_distributions(JsonList& distributions) {
    if (distributions.size() < 2) return;
    // Keys are built once per element; the order is the same as building them per comparison.
    std::vector<std::pair<std::string, std::size_t>> keyed;
    keyed.reserve(distributions.size());
    for (std::size_t i = 0; i < distributions.size(); ++i) keyed.emplace_back(distribution_key(distributions[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& x, const auto& y) { return text_precedes(x.first, y.first); });
    JsonList sorted;
    sorted.reserve(distributions.size());
    // Each index occurs once in `keyed`, so no element is moved from twice. The emptied originals
    // are replaced by the assignment below.
    for (auto& [key, index] : keyed) sorted.push_back(std::move(distributions[index]));
    distributions = std::move(sorted);
}

void sort_texts(std::vector<std::string>& texts) {
    if (texts.size() < 2) return;
    std::stable_sort(texts.begin(), texts.end(),
                     [](const std::string& a, const std::string& b) { return text_precedes(a, b); });
}

// Only names are compared, never values. Stability matters here: object_from_entries needs pairs
// of equal name to stay in the order given.
void sort_json_entries(std::vector<JsonEntry>& entries) {
    if (entries.size() < 2) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const JsonEntry& a, const JsonEntry& b) { return text_precedes(a.first, b.first); });
}

// For example (b,1), (a,2), (b,3) sorts to (a,2), (b,1), (b,3), and the second "b" overwrites the
// first, leaving a=2 and b=3.
Value object_from_entries(std::vector<JsonEntry> entries) {
    sort_json_entries(entries);
    fdn::json::Object object;
    // After the stable sort the last pair of a run of equal names is the one given last.
    for (auto& [name, value] : entries) object.insert_or_assign(std::move(name), std::move(value));
    return Value(std::move(object));
}

std::vector<std::string> sorted_unique_texts(std::vector<std::string> texts) {
    sort_texts(texts);
    // std::unique drops only adjacent repeats, so the sort must come first: "b", "a", "b" becomes
    // "a", "b", "b" and then "a", "b".
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace rediru
