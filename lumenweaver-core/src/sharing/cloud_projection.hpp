#pragma once
// What the worker's Cloud says about this device, added to the connected sharing status: seats,
// self-reserved seats, what is lent out and today's earnings, each with the status of its source so
// that an unknown value (null) is never shown as zero.
#include <chrono>
#include <functional>
#include <string_view>

#include "foundation/json.hpp"
#include "foundation/time.hpp"

namespace lwcore {

// The text of the three Cloud statuses when the worker config's Cloud origin would carry the device
// token in clear (plain http to another host) or cannot be read: no request is made.
inline constexpr std::string_view kCloudOriginRefused = "worker Cloud origin must be HTTPS or loopback HTTP";

struct CloudProjectionSeams {
    // The clock whose local day bounds the earnings period.
    std::function<fdn::TimePoint()> clock = fdn::now;
    // Each Cloud request, whole exchange.
    std::chrono::milliseconds request_limit{4000};
};

// Sets `cloud` (when the Cloud's local-share status read as JSON), `cloudStatus`, `cloudError`,
// `seats`, `selfReserve`, `selfReserveStatus`, `earnings`, `earningsStatus`, `earningsError` and
// `reconciliation` on the status document (the gateway's share-status reply), in that order. The
// Cloud is asked with the worker session's device token, Cloud origin and tenant; no failure here
// fails the status.
void add_cloud_projection(fdn::json::Value& document, const fdn::json::Value& session,
                          const CloudProjectionSeams& seams = {});

// Whether the device token may go to this origin: https, or http to a loopback address.
bool cloud_origin_carries_token_safely(std::string_view origin);

}  // namespace lwcore
