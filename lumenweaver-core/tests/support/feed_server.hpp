#pragma once
// A fake pack feed on 127.0.0.1 and a port the system picks: answers per path, taken in turn (the
// last one repeats), and a log of every request's head. Unknown paths get 404.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lwcore::test {

struct FeedAnswer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Declares the full body length but sends only this many bytes, then closes.
    std::size_t cut_after = std::string::npos;
    // After what was sent, keeps the connection open without another byte until the client leaves.
    bool stall = false;
    // Announces no length: the body ends when the connection closes.
    bool no_length = false;
};

class FeedServer {
public:
    explicit FeedServer(std::map<std::string, std::vector<FeedAnswer>> answers);
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Each request's head (request line and header lines, "\r\n" separated), in arrival order.
    std::vector<std::string> requests() const;
    // Closes the stalled connection and every later one once its answer is sent, so that a test
    // ends a stalled download when it is done with it rather than after a stall limit.
    void end_stalls();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace lwcore::test
