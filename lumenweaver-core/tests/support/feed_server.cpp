/*
 * Serves scripted HTTP answers from one background thread, one connection at a time: run()
 * accepts, serve() logs the head and sends the answer, and run() closes. A stalled answer
 * therefore keeps later requests waiting until its client leaves, end_stalls() is called or the
 * server is destroyed. The answers are set before the thread starts; the log is shared with
 * requests() under the mutex.
 */
#include "support/feed_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/loopback.hpp"

namespace lwcore::test {

struct FeedServer::Impl {
    std::map<std::string, std::vector<FeedAnswer>> answers;
    std::map<std::string, std::size_t> served;
    mutable std::mutex mutex;
    std::vector<std::string> log;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> stalls_ended{false};
    std::thread thread;

    void serve(int fd) {
        std::string head;
        const auto end = fdn::test::read_head(fd, head);
        // A connection without a complete head is neither logged nor answered, and uses up no
        // scripted answer.
        if (!end) return;
        head.resize(*end);
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        FeedAnswer answer{404, "not found", {}, std::string::npos, false, false};
        {
            std::lock_guard lock(mutex);
            log.push_back(head);
            if (auto it = answers.find(path); it != answers.end() && !it->second.empty()) {
                std::size_t& i = served[path];
                // The counter runs on while the index stops at the last answer: with two answers,
                // four requests get 0, 1, 1, 1.
                answer = it->second[std::min(i, it->second.size() - 1)];
                ++i;
            }
        }
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\n";
        if (!answer.no_length) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
        out += "\r\n";
        out += answer.cut_after == std::string::npos ? answer.body : answer.body.substr(0, answer.cut_after);
        fdn::test::send_all(fd, out);
        while (answer.stall && !stop && !stalls_ended) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            // Bytes that still arrive are dropped; 0 or an error means the client has left. The 50
            // ms limit lets the loop notice both stop flags.
            if (::poll(&p, 1, 50) > 0 && ::recv(fd, &byte, 1, 0) <= 0) break;
        }
    }

    void run() {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            serve(fd);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }
};

FeedServer::FeedServer(std::map<std::string, std::vector<FeedAnswer>> answers) : impl_(std::make_unique<Impl>()) {
    impl_->answers = std::move(answers);
    impl_->listener = fdn::test::listen_on_loopback(0, 16);
    // On failure port() stays 0 and no thread starts, hence the joinable() check in the
    // destructor.
    if (impl_->listener < 0 || (port_ = fdn::test::bound_port(impl_->listener)) == 0) return;
    impl_->thread = std::thread([this] { impl_->run(); });
}

FeedServer::~FeedServer() {
    impl_->stop = true;
    // Joined before the listener closes, so the thread never polls a closed descriptor.
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->listener >= 0) ::close(impl_->listener);
}

void FeedServer::end_stalls() { impl_->stalls_ended = true; }

std::vector<std::string> FeedServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

}  // namespace lwcore::test
