// libFuzzer target for the query strings of re-diru's own routes (bundle install, log tail), read
// through their member tables. The input's first byte picks the table. A refusal is the route's 400
// with its text; an accepted query stays accepted with other names added, and refuses a member
// given twice.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_checks.hpp"
#include "runs/log_tail.hpp"
#include "service_core/request_records.hpp"

using fuzz::require;

namespace {

constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

// `same` compares two records; `given` names the members a record has a value for.
template <class T, std::size_t N>
void read(std::string_view raw, const std::array<rediru::QueryMember<T>, N>& table, auto same, auto given) {
    auto query = rediru::read_query(raw, table);
    if (!query) {
        fuzz::require_reason(query.error(), "a query");
        require(query.error().status == 400, "a query refusal is 400");
        require(query.error().text.starts_with(kQueryPrefix) && query.error().text.size() > kQueryPrefix.size(),
                "a query refusal says why");
        return;
    }
    auto widened = rediru::read_query(std::string(raw) + "&zz-other=1&=&&", table);
    require(widened.has_value() && same(*widened, *query), "names outside the table change nothing");
    for (std::string_view name : given(*query)) {
        auto twice = rediru::read_query(std::string(raw) + "&" + std::string(name) + "=1", table);
        require(!twice && twice.error().text == std::string(kQueryPrefix) + "duplicate field `" + std::string(name) + "`",
                "a member given twice is refused");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto raw = fuzz::text_of(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        read(raw, rediru::kInstallQuery, [](const rediru::InstallQuery& a, const rediru::InstallQuery& b) {
            return a.appId == b.appId && a.category == b.category && a.overwrite == b.overwrite;
        }, [](const rediru::InstallQuery& q) {
            std::vector<std::string_view> names;
            if (q.appId) names.push_back("appId");
            if (q.category) names.push_back("category");
            if (q.overwrite) names.push_back("overwrite");
            return names;
        });
    } else {
        read(raw, rediru::kLogTailQuery, [](const rediru::LogTailQuery& a, const rediru::LogTailQuery& b) {
            return a.source == b.source && a.lines == b.lines;
        }, [](const rediru::LogTailQuery& q) {
            std::vector<std::string_view> names;
            if (q.source) names.push_back("source");
            if (q.lines) names.push_back("lines");
            return names;
        });
    }
    return 0;
}
