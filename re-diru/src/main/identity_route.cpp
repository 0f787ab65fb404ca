#include "main/identity_route.hpp"

#include "main/identity_session.hpp"

namespace rediru {

fdn::http::Task<fdn::http::Response> get_rovoze_session(fdn::http::Request& req) {
    std::optional<std::string> authorization;
    if (auto v = req.headers.get("authorization")) authorization = std::string(*v);
    // The outbound call blocks for up to 12 seconds: keep it off the I/O threads.
    auto reply = co_await fdn::http::run_blocking([&authorization] {
        std::optional<std::string_view> header;
        if (authorization) header = *authorization;
        return check_rovoze_session(header);
    });
    co_return fdn::http::Response::json(reply.status, reply.body);
}

}  // namespace rediru
