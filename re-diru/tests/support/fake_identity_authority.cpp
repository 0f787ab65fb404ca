/*
 * Serves canned HTTP replies on a loopback port, picked by the token in the Authorization header.
 * One thread accepts connections and gives each its own worker, which reads a single request,
 * records it, answers and shuts the socket down. The mutex guards the record, the worker list and
 * the stop flag; the condition variable cuts short the stalls of slow replies. Teardown must stop
 * the accept thread first and join the workers after it.
 */
#include "support/fake_identity_authority.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace rediru::testing {

struct FakeIdentityAuthority::Impl {
    explicit Impl(std::chrono::seconds stall)
        : stall_(stall), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        // Port 0 in the acceptor's address lets the system choose a free port; the number is read
        // back before the thread starts, since the redirect reply and the destructor's own
        // connection need it.
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~Impl() {
        {
            // Setting the flag under the lock keeps a worker in stall() from checking it, missing
            // the notification and then sleeping its full time.
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        boost::system::error_code ec;
        // Wake the blocking accept with one connection of our own; it then sees `stopping_`.
        {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
            // Joined while the waking socket is still open and before the acceptor is closed, so
            // no other thread is using the acceptor by then. After this no worker can be added,
            // and the swap below takes them all.
            if (accept_thread_.joinable()) accept_thread_.join();
        }
        acceptor_.close(ec);
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mu_);
            // The threads are moved out so that they can be joined without the lock; serve() and
            // stall() take the same mutex, and joining under it would deadlock.
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    unsigned short port() const { return port_; }

    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }


    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            // Taken only once accept has returned, so a quiet listener does not block seen() or
            // the workers. The stop check and the new worker fall under one lock.
            std::lock_guard lock(mu_);
            if (stopping_) return;
            if (ec) continue;
            workers_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    // Waits up to the stall time, or less when the fake is being torn down.
    void stall() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, stall_, [this] { return stopping_; });
    }

    void serve(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(socket, buffer, req, ec);
        if (ec) return;
        Seen seen{std::string(req.method_string()), std::string(req.target()),
                  std::string(req[http::field::authorization]), {}};
        for (const auto& field : req) seen.header_names.emplace_back(field.name_string());
        {
            // Recorded before any reply is written, so a test that has its answer also finds the
            // request in seen().
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
        }
        // Cuts the seven characters of "Bearer " without checking them: "Bearer ok" gives "ok". A
        // missing or shorter value gives an empty token, which ends in the 401 at the bottom.
        std::string token = seen.authorization.size() > 7 ? seen.authorization.substr(7) : "";

        auto reply = [&](unsigned status, std::string body, const char* type = "application/json") {
            http::response<http::string_body> res{static_cast<http::status>(status), 11};
            res.set(http::field::content_type, type);
            res.body() = std::move(body);
            res.prepare_payload();
            http::write(socket, res, ec);
        };
        // Status line and headers announcing `length` bytes, then only `part` of them.
        auto reply_partial = [&](unsigned status, std::size_t length, std::string part) {
            // Written by hand because prepare_payload() would set Content-Length to the true size.
            // For stall200 the head announces 100 bytes and 11 follow, so the client is left
            // waiting for 89.
            std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(length) + "\r\n\r\n" + part;
            boost::asio::write(socket, boost::asio::buffer(head), ec);
            stall();
        };

        if (token == "ok") {
            reply(200, R"({"account":{"id":"a1"},"authMode":"session","memberships":[{"tenantId":"t1"}]})");
        } else if (token == "partial") {
            reply(200, R"({"account":{"id":"a1"},"memberships":null})");
        } else if (token == "notjson") {
            reply(200, "plain words", "text/plain");
        } else if (token == "array") {
            reply(200, "[1,2]");
        } else if (token == "reject403") {
            std::string body;
            // Each round adds one character of two bytes, so the body is 600 + 700 = 1,300 bytes
            // but 1,000 characters; a limit counted in bytes cuts at another place than one
            // counted in characters.
            for (int i = 0; i < 300; ++i) body += "\xc3\xa9";
            body += std::string(700, 'x');
            reply(403, body, "text/plain; charset=utf-8");
        } else if (token == "reject401") {
            reply(401, R"({"error":"expired"})");
        } else if (token == "badutf8") {
            // The literal is split because a hex escape takes every hex digit after it, and "b" is
            // one.
            reply(418, "a\xff" "b", "text/plain");
        } else if (token == "status599") {
            reply(599, "odd", "text/plain");
        } else if (token == "redirect") {
            http::response<http::string_body> res{http::status::found, 11};
            res.set(http::field::location, origin() + "/elsewhere");
            res.prepare_payload();
            http::write(socket, res, ec);
        } else if (token == "huge200") {
            reply(200, R"({"account":{"id":"big"},"pad":")" + std::string(3 << 20, 'p') + "\"}");
        } else if (token == "huge403") {
            reply(403, std::string(3 << 20, 'h'), "text/plain");
        } else if (token == "slow") {
            // No byte is written; when the stall ends, the shutdown below closes the connection
            // without a reply.
            stall();
        } else if (token == "stall200") {
            reply_partial(200, 100, R"({"account":)");
        } else if (token == "stall403") {
            reply_partial(403, 100, "denied because");
        } else {
            reply(401, R"({"error":"unknown token"})");
        }
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }

    std::chrono::seconds stall_;
    // Declared before the acceptor, which is constructed from it and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread accept_thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<Seen> seen_;
};


FakeIdentityAuthority::FakeIdentityAuthority(std::chrono::seconds stall) : impl_(std::make_unique<Impl>(stall)) {}
FakeIdentityAuthority::~FakeIdentityAuthority() = default;
std::string FakeIdentityAuthority::origin() const { return impl_->origin(); }
unsigned short FakeIdentityAuthority::port() const { return impl_->port(); }
std::vector<FakeIdentityAuthority::Seen> FakeIdentityAuthority::seen() const { return impl_->seen(); }

}  // namespace rediru::testing
