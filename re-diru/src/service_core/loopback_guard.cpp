#include "service_core/loopback_guard.hpp"

#include "service_core/replies.hpp"

namespace rediru {

fdn::http::Middleware loopback_guard() {
    return [](fdn::http::Request& req, fdn::http::Next next) -> fdn::http::Task<fdn::http::Response> {
        if (auto refusal = fdn::http::loopback_refusal(req)) co_return error_reply(fdn::Error(std::move(*refusal), 403));
        co_return co_await next(req);
    };
}

}  // namespace rediru
