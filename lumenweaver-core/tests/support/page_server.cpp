/*
 * Builds one fixed response per path up front, registers each as a GET route, then binds and
 * starts the server. The port is published last, so it stays 0 when binding fails.
 */
#include "support/page_server.hpp"

#include "foundation/http_server.hpp"

namespace lwcore::test {

struct PageServer::Impl {
    fdn::http::Runtime runtime{1};
    // Declared after `runtime`, which it is bound to, so that it is destroyed first.
    std::unique_ptr<fdn::http::Server> server;
};

PageServer::PageServer(std::map<std::string, std::string> pages) : PageServer(std::move(pages), PageHeaders({})) {}

PageServer::PageServer(std::map<std::string, std::string> pages, const PageHeaders& page_headers)
    : impl_(std::make_unique<Impl>()) {
    auto router = std::make_shared<fdn::http::Router>();
    const auto& headers = page_headers.by_path;
    // A path that has only headers gets an empty body; one that already has a page keeps it.
    for (const auto& [path, extra] : headers) pages.try_emplace(path);
    for (const auto& [path, body] : pages) {
        fdn::http::Response reply = fdn::http::Response::html(200, body);
        if (const auto it = headers.find(path); it != headers.end())
            for (const auto& [name, value] : it->second) {
                if (name == "Location") reply.status = 302;
                reply.headers.add(name, value);
            }
        // The handler holds its own copy of `reply`, as the loop's variable is gone by the time a
        // request comes.
        router->get(path, [reply](fdn::http::Request&) -> fdn::http::Task<fdn::http::Response> { co_return reply; });
    }
    auto server = fdn::http::Server::bind(impl_->runtime, router, {});
    if (!server) return;
    impl_->server = std::move(*server);
    impl_->server->start();
    port_ = impl_->server->port();
}

PageServer::~PageServer() {
    if (impl_->server) (void)impl_->server->shutdown(std::chrono::milliseconds(2000));
    impl_->server.reset();
}

}  // namespace lwcore::test
