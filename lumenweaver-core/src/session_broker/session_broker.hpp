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

#include <functional>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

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

// Works of the desktop commands (not in this build: they answer kBrokerNotAvailableCode).
// session_broker_status: the stored session, verified again with the identity authority.
fdn::Result<fdn::json::Value> broker_session_status(SessionBrokerHandle& handle);
// logout_rovoze: sign-out at the identity authority and here.
fdn::Result<fdn::json::Value> logout_session(SessionBrokerHandle& handle);
// open_rovoze_website: a signed-in hand-off link, else the sign-in page, through `open_url`.
using UrlOpener = std::function<fdn::Result<void>(std::string_view url)>;
fdn::Result<fdn::json::Value> open_identity_website(SessionBrokerHandle& handle, const UrlOpener& open_url);

}  // namespace lwcore
