#pragma once
// The loopback session broker on 127.0.0.1:3512 as the shell core sees it: started by a full
// bootstrap, held in the shell state, stopped at exit.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/error.hpp"

namespace lwcore {

inline constexpr std::uint16_t kSessionBrokerPort = 3512;
// Error code of a broker that this build does not contain yet; the bootstrap then goes on without one.
inline constexpr std::string_view kBrokerNotAvailableCode = "SESSION_BROKER_NOT_AVAILABLE";

struct SessionBrokerHandle {
    std::string identity_origin;
    std::string profile_id;
    std::uint16_t port = kSessionBrokerPort;
    std::filesystem::path session_file;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::mutex thread_mutex;
    std::thread server_thread;
};

// Binds 127.0.0.1:3512 and starts the server thread "lw-session-broker".
fdn::Result<std::shared_ptr<SessionBrokerHandle>> start_session_broker(const std::filesystem::path& data_dir,
                                                                       std::string_view profile_id);

// Clears the running flag, wakes the accept loop and joins the server thread; returns at once when
// the broker already stopped.
void stop_session_broker(SessionBrokerHandle& handle);

}  // namespace lwcore
