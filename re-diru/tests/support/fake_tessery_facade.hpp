#pragma once
// A stand-in for the local runtime's facade on a free loopback port: it records every request
// (method, target, headers in arrival order, body) and answers each with one fixed reply.
//
//     FakeTesseryFacade facade;
//     ... send to facade.origin() + "/api/rovoze/runtime/..." ...
//     auto seen = facade.seen();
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
    };

    // Every request is answered with `status` and `body` as application/json.
    explicit FakeTesseryFacade(int status = 200, std::string body = "{}");
    ~FakeTesseryFacade();
    FakeTesseryFacade(const FakeTesseryFacade&) = delete;
    FakeTesseryFacade& operator=(const FakeTesseryFacade&) = delete;

    std::string origin() const;  // http://127.0.0.1:<port>
    std::vector<Seen> seen() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rediru::testing
