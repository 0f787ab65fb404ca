#include "session_broker/session_broker.hpp"

#include <string>

namespace lwcore {

fdn::Result<std::shared_ptr<SessionBrokerHandle>> start_session_broker(const std::filesystem::path&,
                                                                       std::string_view) {
    return fdn::fail("the session broker is not available yet in this build", 0,
                     std::string(kBrokerNotAvailableCode));
}

void stop_session_broker(SessionBrokerHandle& handle) {
    if (!handle.running->exchange(false)) return;
    std::thread thread;
    {
        std::lock_guard lock(handle.thread_mutex);
        thread = std::move(handle.server_thread);
    }
    if (thread.joinable()) thread.join();
}

namespace {
std::unexpected<fdn::Error> not_yet(std::string_view what) {
    return fdn::fail(std::string(what) + " is not available yet in this build", 0, std::string(kBrokerNotAvailableCode));
}
}  // namespace

fdn::Result<fdn::json::Value> broker_session_status(SessionBrokerHandle&) { return not_yet("the Core session status"); }

fdn::Result<fdn::json::Value> logout_session(SessionBrokerHandle&) { return not_yet("signing out of Rovoze"); }

fdn::Result<fdn::json::Value> open_identity_website(SessionBrokerHandle&, const UrlOpener&) {
    return not_yet("the Rovoze website hand-off");
}

}  // namespace lwcore
