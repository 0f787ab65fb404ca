#pragma once
// The agent-runtime maps of the authority state file and its counter maps. The maps of records are
// written by fdn::json::serialize(writer, map): one object, entries in byte order of their keys.
#include <cstdint>
#include <map>
#include <string>

#include "foundation/json.hpp"
#include "rovoze_capability/plan_codecs/plan_intent.hpp"
#include "rovoze_capability/plan_codecs/plan_record.hpp"

namespace rediru::capability {

using RuntimePlanMap = std::map<std::string, RuntimePlanRecord>;
using RuntimePlanIntentMap = std::map<std::string, RuntimePlanIntent>;
// `claimEpochs`, `leaseEpochs` and `runtimeGenerations`.
using EpochMap = std::map<std::string, std::uint64_t>;

void pretty_entry_u64_map(fdn::json::Writer& w, const EpochMap& epochs);

}  // namespace rediru::capability
