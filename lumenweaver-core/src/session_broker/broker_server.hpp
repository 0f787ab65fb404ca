#pragma once
// The broker's server thread: one loop that accepts connections and reads their requests as the bytes
// arrive, and hands each whole request to a thread of its own (one request per connection, at most
// kBrokerRequestThreadLimit at once); served only to loopback peers of the shell's own user.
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

// Requests served at once, each on a thread of its own. A request reaches a thread only once it has
// arrived whole, so a client that sends slowly holds no thread; past the bound, whole requests wait for
// one to end.
inline constexpr std::size_t kBrokerRequestThreadLimit = 16;
// Connections held at once, their requests still arriving or waiting for a thread; each buffers at most
// kBrokerRequestLimit bytes. At the bound, a new connection takes the place of the one that has been
// arriving longest (answered as a read time-out), so that no number of slow clients keeps out one that sends its request at once;
// when every held connection is a whole request, new ones wait in the listener's backlog.
inline constexpr std::size_t kBrokerHeldLimit = 128;

// Until `running` is cleared; then ends the reading of every connection still in progress and returns
// once each request's thread has let go of the server (its store and activation sender).
void run_broker_server(BrokerServer server);

// The reply to one parsed request (the route table, the checks before the handlers, the error
// mapping).
BrokerReply route_broker_request(const BrokerRequest& request, const BrokerServer& server);

// The status of a handler's error text: "signed out" or "revoked" 401, "not a member" 403,
// "unreachable" or "not completed" 503, else 400.
std::uint16_t broker_error_status(std::string_view text);

}  // namespace lwcore
