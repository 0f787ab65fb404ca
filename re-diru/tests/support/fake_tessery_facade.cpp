#include "support/fake_tessery_facade.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "foundation/executors.hpp"
#include "foundation/http_server.hpp"

namespace rediru::testing {

struct FakeTesseryFacade::Impl {
    Impl(int status, std::string body) : reply_status(status), reply_body(std::move(body)) {
        auto router = std::make_shared<fdn::http::Router>();
        fdn::http::Handler record = [this](fdn::http::Request& req) -> fdn::http::Task<fdn::http::Response> {
            auto received = co_await req.body();
            Seen seen{req.method, req.target, req.headers.items(), received ? std::string(*received) : std::string()};
            {
                std::lock_guard lock(mu);
                requests.push_back(std::move(seen));
            }
            fdn::http::Response res;
            res.status = reply_status;
            res.headers.set("content-type", "application/json");
            res.body = reply_body;
            co_return res;
        };
        router->layer([record](fdn::http::Request& req, fdn::http::Next) { return record(req); });
        auto bound = fdn::http::Server::bind(runtime, router, fdn::http::ServerOptions{});
        if (!bound) std::abort();
        server = std::move(*bound);
        server->start();
    }

    ~Impl() { server->shutdown(std::chrono::seconds(2)); }

    int reply_status;
    std::string reply_body;
    mutable std::mutex mu;
    std::vector<Seen> requests;
    fdn::http::Runtime runtime{1};
    std::unique_ptr<fdn::http::Server> server;
};

FakeTesseryFacade::FakeTesseryFacade(int status, std::string body)
    : impl_(std::make_unique<Impl>(status, std::move(body))) {}
FakeTesseryFacade::~FakeTesseryFacade() = default;

std::string FakeTesseryFacade::origin() const {
    return "http://127.0.0.1:" + std::to_string(impl_->server->port());
}

std::vector<FakeTesseryFacade::Seen> FakeTesseryFacade::seen() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

}  // namespace rediru::testing
