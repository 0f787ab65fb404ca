#pragma once
// What every broker operation is given besides the session store.
#include <cstdint>
#include <string>

namespace lwcore {

inline constexpr std::uint16_t kSessionBrokerPort = 3512;

struct BrokerSettings {
    // Normalized: scheme, host and port, no path.
    std::string identity_origin;
    std::string profile_id;
    std::uint16_t port = kSessionBrokerPort;
};

}  // namespace lwcore
