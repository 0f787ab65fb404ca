#include "rovoze_capability/model/grant_scope.hpp"

namespace rediru::capability {

fdn::json::ParseResult<GrantScopeRecord> deserialize_grant_scope_record(std::string_view text, fdn::json::Input input) {
    // Documents the service keeps itself carry no member paths in their error texts.
    return fdn::json::read_record(text, kGrantScopeRecord, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_grant_scope_record(fdn::json::Writer& w, const GrantScopeRecord& r) {
    fdn::json::write_record(w, kGrantScopeRecord, r);
}

void write_grant_scopes(fdn::json::Writer& w, const GrantScopeMap& scopes) {
    w.begin_object();
    for (const auto& [grant_id, scope] : scopes) {
        w.key(grant_id);
        serialize_grant_scope_record(w, scope);
    }
    w.end_object();
}

}  // namespace rediru::capability
