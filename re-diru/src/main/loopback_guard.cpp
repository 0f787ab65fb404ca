/*
 * Answers 403 with the refusal's text when loopback_refusal objects to a request; otherwise the
 * next handler produces the response.
 */
#include "main/loopback_guard.hpp"

#include "main/replies.hpp"

namespace rediru {

fdn::http::Middleware loopback_guard() {
    return [](fdn::http::Request& req, fdn::http::Next next) -> fdn::http::Task<fdn::http::Response> {
        if (auto refusal = fdn::http::loopback_refusal(req)) co_return json_error(403, std::move(*refusal));
        co_return co_await next(req);
    };
}

}  // namespace rediru
