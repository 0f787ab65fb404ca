#pragma once
// A fake HTTP proxy on a loopback address of its own (127.0.0.2 by default, where no request of a
// test means to go on its own): it logs the request line of everything it is asked and answers with
// no name lookup. A CONNECT goes to one loopback port whatever host it names, so a test can stand an
// outside name ("feed.example:443") on a local peer; a request in absolute form (a plain http request
// through the proxy) gets the proxy's own reply. Each connection is served on a thread of its own;
// destroying the proxy shuts every connection down and joins them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fdn::test {

class FakeProxy {
public:
    // The reply to a request in absolute form, from its head (request line and headers).
    using Reply = std::function<std::string(const std::string& head)>;

    // `tunnel_port`: where a CONNECT goes, on 127.0.0.1; 0 refuses every CONNECT with 403.
    // `reply`: none answers 502.
    explicit FakeProxy(std::uint16_t tunnel_port = 0, Reply reply = {}, std::string address = "127.0.0.2");
    ~FakeProxy();
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    // "http://<address>:<port>", the form of a proxy variable.
    std::string url() const;
    // Each request line asked of the proxy ("CONNECT feed.example:443 HTTP/1.1",
    // "GET http://host/x HTTP/1.1"), in arrival order.
    std::vector<std::string> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fdn::test
