/*
 * Accepts connections on a thread of its own, so they are counted while the test does other work.
 */
#include "support/counting_port.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

namespace lwcore::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct CountingPort::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread runner;

    void accept(std::shared_ptr<std::atomic<int>> count) {
        acceptor.async_accept([this, count](boost::system::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (!ec) ++*count;
            boost::system::error_code ignored;
            socket.close(ignored);
            accept(count);
        });
    }
};

CountingPort::CountingPort() : impl_(std::make_unique<Impl>()) {
    boost::system::error_code ec;
    const tcp::endpoint any_port(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(any_port.protocol(), ec);
    if (!ec) impl_->acceptor.bind(any_port, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    port_ = impl_->acceptor.local_endpoint(ec).port();
    // Queued before the thread starts, since run() returns at once when there is no work. Each
    // handler then queues the next accept.
    impl_->accept(count_);
    impl_->runner = std::thread([this] { impl_->io.run(); });
}

CountingPort::~CountingPort() {
    // The thread uses Impl, so it must have ended before impl_ is destroyed. After a failed setup
    // there is no thread to join.
    impl_->io.stop();
    if (impl_->runner.joinable()) impl_->runner.join();
}

}  // namespace lwcore::test
