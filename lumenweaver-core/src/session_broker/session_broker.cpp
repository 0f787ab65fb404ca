/*
 * Starts and stops the broker's server on the loopback address. Starting settles the identity
 * origin and the store, prepares the listening socket, fills the handle and only then launches the
 * thread that gets the socket. The handle and the server share the running flag, which
 * stop_session_broker clears before it wakes and joins the thread. The remaining functions pass
 * the handle's settings and store to the overloads that do the work.
 */
#include "session_broker/session_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include "foundation/fs.hpp"
#include "session_broker/broker_server.hpp"
#include "session_broker/identity_urls.hpp"
#include "session_broker/session_status.hpp"
#include "session_broker/tickets.hpp"

namespace lwcore {

namespace {

}  // namespace

fdn::Result<std::shared_ptr<SessionBrokerHandle>> start_session_broker(const BrokerStartOptions& options) {
    // The built-in origin applies only when the variable yields no value; one that fails
    // normalization stops the start. This happens before the socket exists, so there is nothing to
    // release.
    const std::string configured = options.env.text("LW_IDENTITY_ORIGIN").value_or(std::string(kBuiltInIdentityOrigin));
    const std::string origin = TRY(normalize_identity_origin(configured));
    std::shared_ptr<const SessionStore> store = open_session_store(options.data_dir);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return fdn::fail("session broker cannot bind 127.0.0.1:" + std::to_string(options.port) + ": " + fdn::os_error_text(errno));
    // Lets a restarted broker bind its port while connections of the previous run are still in
    // TIME_WAIT.
    const int one = 1;
    (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(options.port);
    // Connections past those being served wait in the backlog: as long a one as the system allows,
    // since a connection it has no room for is dropped and its client waits a second or more to try
    // again.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, SOMAXCONN) != 0) {
        // Saved first because close may overwrite errno before the message is built.
        const int err = errno;
        ::close(listener);
        return fdn::fail("session broker cannot bind 127.0.0.1:" + std::to_string(options.port) + ": " + fdn::os_error_text(err));
    }
    // Reads back the address really bound: with port 0 requested, the kernel picks one, and
    // handle->port must hold that number for the settings and for the wake-up connection in
    // stop_session_broker.
    socklen_t len = sizeof addr;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        ::close(listener);
        return fdn::fail("session broker setup failed: " + fdn::os_error_text(err));
    }
    // The existing flags are read and kept. With O_NONBLOCK added, an accept that finds no pending
    // connection returns at once instead of blocking.
    if (const int flags = ::fcntl(listener, F_GETFL); flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(listener);
        return fdn::fail("session broker setup failed: " + fdn::os_error_text(err));
    }

    auto handle = std::make_shared<SessionBrokerHandle>();
    handle->identity_origin = origin;
    handle->profile_id = options.profile_id;
    handle->port = ntohs(addr.sin_port);
    handle->store = store;
    // Set before the thread exists, since the server shares this flag and a cleared one means
    // stop.
    handle->running->store(true);
    ActivationChannel channel = ActivationChannel::create();
    handle->activation_receiver = std::move(channel.receiver);

    BrokerServer server{listener, handle->settings(), handle->running, store, std::move(channel.sender)};
    try {
        // The lambda is mutable because its captured server is moved on into the call; a const
        // capture could not be moved from.
        handle->server_thread = std::thread([server = std::move(server)]() mutable { run_broker_server(std::move(server)); });
    } catch (const std::system_error& e) {
        // Clearing the flag makes the handle's destructor return early from stop_session_broker,
        // since there is no thread to wake or join.
        handle->running->store(false);
        ::close(listener);
        return fdn::fail(std::string("cannot start session broker thread: ") + e.what());
    }
    // The kernel keeps 15 bytes of a thread's name.
    (void)::pthread_setname_np(handle->server_thread.native_handle(), "lw-session-brok");
    return handle;
}

// The exchange lets one caller do the work; a second call returns at once, even if the first is
// still joining. It must not run on the server thread, which cannot join itself.
void stop_session_broker(SessionBrokerHandle& handle) {
    if (!handle.running->exchange(false)) return;
    // A connection gives a waiting accept something to return; the loop then sees the flag.
    if (const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); fd >= 0) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(handle.port);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
    }
    std::thread thread;
    {
        // The thread object is moved out under the mutex, so the join, which may take a while,
        // runs without holding it.
        std::lock_guard lock(handle.thread_mutex);
        thread = std::move(handle.server_thread);
    }
    if (thread.joinable()) thread.join();
}

// Destroying a std::thread that is still joinable ends the program, so the stop has to come before
// the members are destroyed.
SessionBrokerHandle::~SessionBrokerHandle() { stop_session_broker(*this); }

// This function and the two below only unpack the handle and do not look at the running flag.
fdn::Result<fdn::json::Value> broker_session_status(const SessionBrokerHandle& handle) {
    return broker_session_status(handle.settings(), *handle.store);
}

fdn::Result<fdn::json::Value> logout_session(const SessionBrokerHandle& handle) { return logout_session(*handle.store); }

fdn::Result<fdn::json::Value> open_website_with_handoff(const SessionBrokerHandle& handle, const UrlOpener& open_url) {
    return open_website_with_handoff(handle.settings(), *handle.store, open_url);
}

}  // namespace lwcore
