#pragma once
// The sharing status that the sharing page asks for (`share_status`): which of five situations this
// machine is in (worker home unusable, device not set up, gateway offline, gateway under another
// sign-in, connected) and what the page shows for it. Built afresh on every call; it only reads.
#include <chrono>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"
#include "session_broker/session_broker.hpp"
#include "sharing/cloud_projection.hpp"

namespace lwcore {

struct SharingStatusSeams {
    // The gateway's share-status request, whole exchange: past it the gateway counts as temporarily
    // unavailable, not closed.
    std::chrono::milliseconds gateway_status_limit{12'000};
    CloudProjectionSeams cloud;
};

// `broker`: the shell's session broker, null when it runs without one.
fdn::Result<fdn::json::Value> build_sharing_status(const SessionBrokerHandle* broker, const platform::Environment& env,
                                                   const SharingStatusSeams& seams);

}  // namespace lwcore
