#pragma once
// A stand-in for the local runtime's facade on a loopback port: it records every request (method,
// target, headers in arrival order, body) and answers each as the test scripts it, between requests
// too: a reply computed from the request, or a fault (the connection closed before the head or in
// the middle of the body, no answer at all, the request held until the test releases it).
//
//     FakeTesseryFacade facade;
//     facade.answer_with([](const FakeTesseryFacade::Seen& seen) { return FakeTesseryFacade::Answer{200, "{}"}; });
//     ... send to facade.origin() + "/api/rovoze/runtime/..." ...
//     auto seen = facade.seen();
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rediru::testing {

class FakeTesseryFacade {
public:
    struct Seen {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // names as sent
        std::string body;
        std::string header(const std::string& name) const;  // first of the name, any case; "" when none
    };

    enum class Fault {
        none,
        close_before_head,  // the connection is closed once the request is read
        close_mid_body,     // the head promises more body than is sent, then the connection is closed
        stall,              // never answered: read until the client gives up
    };

    struct Answer {
        int status = 200;
        std::string body = "{}";
        Fault fault = Fault::none;
    };
    using Script = std::function<Answer(const Seen&)>;

    // Every request is answered with `status` and `body` as application/json. `port` 0: a free one.
    explicit FakeTesseryFacade(int status = 200, std::string body = "{}", std::uint16_t port = 0);
    ~FakeTesseryFacade();
    FakeTesseryFacade(const FakeTesseryFacade&) = delete;
    FakeTesseryFacade& operator=(const FakeTesseryFacade&) = delete;

    void answer(int status, std::string body);
    void answer_with(Script script);
    // While held, requests are recorded and then wait; release() lets them all be answered.
    void hold();
    void release();
    // Requests recorded and waiting behind hold().
    std::size_t held() const;

    std::uint16_t port() const;
    std::string origin() const;  // http://127.0.0.1:<port>
    std::vector<Seen> seen() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rediru::testing
