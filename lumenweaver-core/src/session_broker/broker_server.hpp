#pragma once
// The broker's server thread: a non-blocking accept loop that hands each connection to a thread of
// its own (one request per connection, at most kBrokerConnectionLimit at once), served only to loopback
// peers of the shell's own user.
#include <atomic>
#include <cstddef>
#include <memory>

#include "session_broker/broker_http.hpp"
#include "session_broker/broker_settings.hpp"
#include "session_broker/session_store.hpp"
#include "session_broker/shell_activation.hpp"

namespace lwcore {

struct BrokerServer {
    int listener = -1;  // owned: closed when the loop ends
    BrokerSettings settings;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<const SessionStore> store;
    ActivationSender activations;
};

// Connections served at once. A slow client holds only its own connection, for at most the request
// time (kBrokerRequestTime) and the reply's write time-out; past the bound, new connections wait in the
// listener's backlog until one ends.
inline constexpr std::size_t kBrokerConnectionLimit = 16;

// Until `running` is cleared; then ends the reading of every connection still in progress and returns
// once each one's thread has let go of the server (its store and activation sender).
void run_broker_server(BrokerServer server);

// The reply to one parsed request (the route table, the checks before the handlers, the error
// mapping).
BrokerReply route_broker_request(const BrokerRequest& request, const BrokerServer& server);

// The status of a handler's error text: "signed out" or "revoked" 401, "not a member" 403,
// "unreachable" or "not completed" 503, else 400.
std::uint16_t broker_error_status(std::string_view text);

}  // namespace lwcore
