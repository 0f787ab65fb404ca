#pragma once
// A fake identity authority on 127.0.0.1 and a port the system picks, for both programs' tests. It
// records every request and answers per path: "/api/auth/me" with a signed-in account and its
// memberships, and the ticket and logout paths with their reply shapes, until a test replaces an
// answer (at any time). An answer can also be tied to the bearer token a request carries, so one
// instance serves a whole table of cases. Unknown paths get 404.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fdn::test {

struct IdentityAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent instead of a built reply when set (empty: nothing is sent).
    std::optional<std::string> raw;
    // Waits this long before answering (the wait ends early when the fake stops).
    std::chrono::milliseconds delay{0};
    // Waits for release() before answering (or until the fake stops): a test acts while the caller
    // is known to be waiting for this answer, whatever the machine's load.
    bool held = false;
    // Keeps the connection open this long after the answer (or until the fake stops): a reply that
    // stalls part-way.
    std::chrono::milliseconds hold_open{0};
};

struct RecordedRequest {
    std::string method;
    std::string target;
    // Header names lower-cased, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& lower_name) const;
};

class FakeIdentityAuthority {
public:
    FakeIdentityAuthority();
    ~FakeIdentityAuthority();
    FakeIdentityAuthority(const FakeIdentityAuthority&) = delete;
    FakeIdentityAuthority& operator=(const FakeIdentityAuthority&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void answer(const std::string& path, IdentityAnswer answer);
    // The answer to `path` for a request whose Authorization is "Bearer <token>"; it goes before the
    // path's own.
    void answer_token(const std::string& path, const std::string& token, IdentityAnswer answer);
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();
    // Whether a request has arrived within `bound`.
    bool wait_for_request(std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    // Lets every held answer go, now and from now on.
    void release();

    // The default reply of "/api/auth/me": account acct-1 (ada@example.test, "Ada"), member of the
    // tenants tenant-a and tenant-b.
    static std::string me_body();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace fdn::test
