#pragma once
// The capability authority's durable memory: one document of eleven members that holds every
// challenge, receipt, revocation, epoch, grant scope and agent-runtime record it must not forget
// across restarts. Read once at start-up, written whole after every change.
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/json.hpp"
#include "foundation/json_record.hpp"
#include "rovoze_capability/model/grant_scope.hpp"
#include "rovoze_capability/plan_codecs/command_tombstone.hpp"
#include "rovoze_capability/state/capability_receipt.hpp"
#include "rovoze_capability/state/challenge_record.hpp"
#include "rovoze_capability/state/revocation_record.hpp"
#include "rovoze_capability/state/runtime_maps.hpp"

namespace rediru::capability {

inline constexpr std::string_view kAuthorityStateSchema = "re-diru.rovoze-capability-state.v1";

// Every map is ordered by the unsigned bytes of its keys, so entries are written in that order
// whatever order they were added in.
struct PersistedAuthorityState {
    std::string schema{kAuthorityStateSchema};
    ChallengeMap challenges;
    ReceiptMap receipts;
    RevocationMap revoked_grants;
    EpochMap claim_epochs;
    EpochMap lease_epochs;
    GrantScopeMap grant_scopes;
    RuntimePlanMap runtime_plans;
    RuntimePlanIntentMap runtime_plan_intents;
    CommandTombstoneMap runtime_command_tombstones;
    EpochMap runtime_generations;
    friend bool operator==(const PersistedAuthorityState&, const PersistedAuthorityState&) = default;
};

// Lenient: members of other names are skipped on reading and gone after the next write. Only
// `schema` is required; a map left out (or cut off at the end of the array form) is empty.
inline constexpr auto kPersistedAuthorityState = [] {
    using fdn::json::member;
    using S = PersistedAuthorityState;
    return fdn::json::record<S>(
        "PersistedAuthorityState", fdn::json::Lenient, member<&S::schema>("schema"),
        member<&S::challenges>("challenges", kChallengeRecord).defaulted(),
        member<&S::receipts>("receipts", kCapabilityReceipt).defaulted(),
        member<&S::revoked_grants>("revokedGrants", kRevocationRecord).defaulted(),
        member<&S::claim_epochs>("claimEpochs").defaulted(), member<&S::lease_epochs>("leaseEpochs").defaulted(),
        member<&S::grant_scopes>("grantScopes", kGrantScopeRecord).defaulted(),
        member<&S::runtime_plans>("runtimePlans", kRuntimePlanRecord).defaulted(),
        member<&S::runtime_plan_intents>("runtimePlanIntents", kRuntimePlanIntent).defaulted(),
        member<&S::runtime_command_tombstones>("runtimeCommandTombstones", kRuntimeCommandTombstone).defaulted(),
        member<&S::runtime_generations>("runtimeGenerations").defaulted());
}();

constexpr const auto& json_table(std::type_identity<PersistedAuthorityState>) { return kPersistedAuthorityState; }

// The whole state file's text (known to be UTF-8); error texts carry the position, no member path.
// The schema text is not judged here.
inline fdn::json::ParseResult<PersistedAuthorityState> deserialize_authority_state(std::string_view text) {
    return fdn::json::decode<PersistedAuthorityState>(text, fdn::json::stored_document(fdn::json::Input::Text));
}

// The bytes of the state file: every member in order, maps in key order, two-space indentation, no
// final line feed.
inline std::string serialize_authority_state(const PersistedAuthorityState& state) {
    fdn::json::Writer w(fdn::json::Writer::Style::Indented);
    fdn::json::serialize(w, state);
    return w.take();
}

}  // namespace rediru::capability
