#pragma once
// The loopback session broker on 127.0.0.1:3512 as the shell core sees it: started by a full
// bootstrap, held in the shell state, stopped at exit (or when its handle goes).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"
#include "session_broker/adoption.hpp"
#include "session_broker/broker_settings.hpp"
#include "session_broker/session_store.hpp"
#include "session_broker/shell_activation.hpp"

namespace lwcore {

// The identity origin when LW_IDENTITY_ORIGIN is unset.
inline constexpr std::string_view kBuiltInIdentityOrigin = "https://id.rovoze.com";

struct SessionBrokerHandle {
    std::string identity_origin;
    std::string profile_id;
    std::uint16_t port = kSessionBrokerPort;
    std::shared_ptr<const SessionStore> store;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::mutex thread_mutex;
    std::thread server_thread;
    // Read by the activation loop; disconnected once the server thread has ended.
    std::mutex receiver_mutex;
    ActivationReceiver activation_receiver;

    SessionBrokerHandle() = default;
    SessionBrokerHandle(const SessionBrokerHandle&) = delete;
    SessionBrokerHandle& operator=(const SessionBrokerHandle&) = delete;
    // Stops the broker as stop_session_broker does.
    ~SessionBrokerHandle();

    BrokerSettings settings() const { return {identity_origin, profile_id, port}; }
};

struct BrokerStartOptions {
    std::filesystem::path data_dir;
    std::string profile_id;
    // Where LW_IDENTITY_ORIGIN is read.
    platform::Environment env;
    // 0: a port the system picks (tests serve the library that way).
    std::uint16_t port = kSessionBrokerPort;
};

// Binds 127.0.0.1:<port> and starts the server thread "lw-session-brok". Failures: the identity
// origin rule's text, "session broker cannot bind 127.0.0.1:{}: {}", "session broker setup failed: {}",
// "cannot start session broker thread: {}".
fdn::Result<std::shared_ptr<SessionBrokerHandle>> start_session_broker(const BrokerStartOptions& options);

// Clears the running flag, wakes the accept loop and joins the server thread; returns at once when
// the broker already stopped.
void stop_session_broker(SessionBrokerHandle& handle);

// The desktop commands' works, with the running broker's settings and store.
fdn::Result<fdn::json::Value> broker_session_status(const SessionBrokerHandle& handle);
fdn::Result<fdn::json::Value> logout_session(const SessionBrokerHandle& handle);
fdn::Result<fdn::json::Value> open_website_with_handoff(const SessionBrokerHandle& handle, const UrlOpener& open_url);

}  // namespace lwcore
