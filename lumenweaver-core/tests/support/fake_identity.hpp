#pragma once
// A fake identity authority on 127.0.0.1 and a port the system picks. It records every request and
// answers per path ("/api/auth/me" by default with a signed-in account and its memberships, and the
// ticket, logout and redemption paths with their reply shapes); a test replaces any answer at any
// time. Unknown paths get 404.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lwcore::test {

// A token the fake accepts (the authority's prefix and 58 more bytes).
std::string fake_session_token(char fill = 'a');

struct IdentityAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent instead of a built reply when set.
    std::optional<std::string> raw;
    // Waits this long before answering (the wait ends early when the fake stops).
    std::chrono::milliseconds delay{0};
    // Waits for release() before answering (or until the fake stops): a test acts while the caller
    // is known to be waiting for this answer, whatever the machine's load.
    bool held = false;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    // Header names lower-cased, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& lower_name) const;
};

class FakeIdentity {
public:
    FakeIdentity();
    ~FakeIdentity();
    FakeIdentity(const FakeIdentity&) = delete;
    FakeIdentity& operator=(const FakeIdentity&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void answer(const std::string& path, IdentityAnswer answer);
    std::vector<RecordedRequest> requests() const;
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

}  // namespace lwcore::test
