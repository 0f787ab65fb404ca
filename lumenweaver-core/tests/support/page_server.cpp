#include "support/page_server.hpp"

#include "foundation/http_server.hpp"

namespace lwcore::test {

struct PageServer::Impl {
    fdn::http::Runtime runtime{1};
    std::unique_ptr<fdn::http::Server> server;
};

PageServer::PageServer(std::map<std::string, std::string> pages) : impl_(std::make_unique<Impl>()) {
    auto router = std::make_shared<fdn::http::Router>();
    for (const auto& [path, body] : pages)
        router->get(path, [body](fdn::http::Request&) -> fdn::http::Task<fdn::http::Response> {
            co_return fdn::http::Response::html(200, body);
        });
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
