#pragma once
// The sharing status that the sharing page asks for (`share_status`): which of five situations this
// machine is in (worker home unusable, device not set up, gateway offline, gateway under another
// sign-in, connected) and what the page shows for it. Built afresh on every call; it only reads.
#include <chrono>
#include <cstdint>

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

// The document "gateway_authorization_separate" for the desktop session's status object (null when
// the broker could not tell): a status that says signed in without the authority's verification is
// summarised as the failure "Desktop authorization is not verified".
fdn::json::Value gateway_authorization_separate(const fdn::json::Value& desktop_status, std::uint16_t port);

// `broker`: the shell's session broker, null when it runs without one.
fdn::Result<fdn::json::Value> build_sharing_status(const SessionBrokerHandle* broker, const platform::Environment& env,
                                                   const SharingStatusSeams& seams);

}  // namespace lwcore
