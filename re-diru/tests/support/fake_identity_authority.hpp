#pragma once
// A stand-in for the Rovoze identity authority's "/api/auth/me" on a free loopback port. What it
// answers is chosen by the bearer token it receives, so one instance serves a whole table of cases:
//
//   ok        200 {"account":{"id":"a1"},"authMode":"session","memberships":[{"tenantId":"t1"}]}
//   partial   200 {"account":{"id":"a1"},"memberships":null}
//   notjson   200 plain words            array     200 [1,2]
//   reject403 403 with 1,000 characters (the first 300 are two-byte "é")
//   reject401 401 {"error":"expired"}     badutf8   418 with bytes that are not UTF-8
//   status599 599 "odd"                   redirect  302 to another address
//   huge200   200 with a 3 MiB JSON body  huge403   403 with a 3 MiB body
//   slow      nothing for `stall` seconds
//   stall200 / stall403  status and part of the body, then nothing for `stall` seconds
//
// Every request is recorded (method, target, Authorization value) for the test to inspect.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace rediru::testing {

class FakeIdentityAuthority {
public:
    struct Seen {
        std::string method;
        std::string target;
        std::string authorization;
        std::vector<std::string> header_names;
    };

    explicit FakeIdentityAuthority(std::chrono::seconds stall = std::chrono::seconds(14));
    ~FakeIdentityAuthority();

    std::string origin() const;
    unsigned short port() const;

    std::vector<Seen> seen() const;
    std::size_t request_count() const { return seen().size(); }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rediru::testing
