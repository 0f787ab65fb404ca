#pragma once
// The setup document "lumenweaver.sharing-setup.v1" that the sharing status answers while this device
// is not ready to share, in the two states built from the worker session alone: the gateway is
// offline, or the worker home has a session but no device record.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace lwcore {

inline constexpr std::string_view kSetupVersion = "lumenweaver.sharing-setup.v1";

// The UTC time now, RFC 3339 in whole seconds with "Z".
std::string observed_now();

// A setup document's `signedIn` from a desktop state text: true for "signed_in", false for
// "signed_out", null for anything else.
fdn::json::Value signed_in_from_state(std::string_view state);

fdn::json::Value setup_report_gateway_offline(const fdn::json::Value& session, std::uint16_t port,
                                              const std::string& reason);

// `broker_status`: the session broker's status, or the error text when it could not be asked.
fdn::json::Value setup_report_device_record_missing(const fdn::json::Value& session,
                                                    const fdn::Result<fdn::json::Value>& broker_status,
                                                    std::uint16_t port, bool gateway_reachable);

// "Worker home {} has a session but no device record; this device is NOT enrolled in the workspace
// inventory."
std::string device_record_missing_note(const fdn::json::Value& session);

}  // namespace lwcore
