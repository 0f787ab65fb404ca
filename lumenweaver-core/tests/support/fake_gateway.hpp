#pragma once
// Fake peers of the worker side on 127.0.0.1 and a port the system picks: the local gateway, which
// takes the device token in `x-device-token`, and (fake_worker_cloud.hpp) the worker's Cloud, which
// takes it as a Bearer credential. Both record every request (method, path, query, header names in
// arrival order, body bytes) and answer per route from a script a test changes at any time; a request
// without the expected credential gets 401, a route without a script 404.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lwcore::test {

struct PeerRequest {
    std::string method;
    std::string path;
    std::string query;  // without "?"; empty when absent
    // As received, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::vector<std::string> header_names() const;
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(const std::string& name) const;
};

struct PeerAnswer {
    int status = 200;
    std::string body;
    // Sent as Content-Type unless empty.
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Never answers: holds the connection until the peer is destroyed.
    bool stall = false;
    // Served without the credential, as a page a browser loads.
    bool open = false;
};

// The server behind both fakes.
class ScriptedPeer {
public:
    // Requests must carry `credential_header` with exactly `credential_value`.
    ScriptedPeer(std::string credential_header, std::string credential_value);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The answer for a path (without the query); replaces an earlier one.
    void answer(const std::string& path, PeerAnswer answer);
    std::vector<PeerRequest> requests() const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// The local gateway: "x-device-token" must be the token.
class FakeGateway : public ScriptedPeer {
public:
    explicit FakeGateway(std::string token) : ScriptedPeer("x-device-token", std::move(token)) {}

    // Serves the live Sharing panel on /panel (and, as a gateway that ignores a trailing slash would,
    // on /panel/) to anyone: a page that, once loaded, renews its ticket and then reports its session
    // authorized when the renewal succeeded, both through the shell's page bridge. `window.panelCalls`
    // settles to {renewed, reported}, each {ok: <reply>} or {error: <text>}.
    void serve_panel();
    // requests() without the panel-ticket requests with which every opening of the Sharing window
    // begins: what the works behind it sent.
    std::vector<PeerRequest> requests_past_the_panel() const;
};

// A loopback port on which nothing listens, held (bound, never listening) for the object's life so
// that no other listener can take it: connections to it are refused.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace lwcore::test
