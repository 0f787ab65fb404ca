/*
 * Turns the arguments of a second start into one HTTP POST to the shell that already runs.
 * forward_to_running_shell looks for an auth callback first and sends it to the adopt route;
 * otherwise find_activation_url picks one request and activation_body writes it as JSON. The
 * port's owner is checked before anything is sent, and the reply's status becomes success or an
 * error text.
 */
#include "launch/activation.hpp"

#include <algorithm>
#include <chrono>

#include "foundation/http_client.hpp"
#include "foundation/json.hpp"
#include "foundation/url.hpp"
#include "session_broker/peer_owner.hpp"

namespace lwcore {

ActivationRequest find_activation_url(const std::vector<std::string>& args, bool tray_only) {
    using K = ActivationRequest::Kind;
    // The scheme and its colon are 12 characters, so a bare "lumenweaver:" already counts as a
    // link. Auth callbacks are passed over here because they travel by the adopt route.
    for (const auto& a : args)
        if (a.size() >= 12 && a.starts_with("lumenweaver:") && !is_auth_callback_url(a)) return {K::DeepLink, a};
    // A separate pass over all arguments, so a link wins even when a path stands before it.
    for (const auto& a : args)
        if (is_zuzod_path_arg(a)) return {K::OpenZuzod, a};
    // With both flags given, "--open-home" wins whatever their order.
    if (std::find(args.begin(), args.end(), "--open-home") != args.end()) return {K::OpenHome, {}};
    if (std::find(args.begin(), args.end(), "--open-sharing") != args.end()) return {K::OpenSharing, {}};
    return tray_only ? ActivationRequest{K::OpenSharing, {}} : ActivationRequest{K::OpenHome, {}};
}

std::string activation_body(const ActivationRequest& request) {
    using K = ActivationRequest::Kind;
    fdn::json::Writer w;
    w.begin_object();
    // Only a link or a path adds a second member: "--open-home" gives {"action":"open-home"}, a
    // link gives "action" and then "url".
    switch (request.kind) {
        case K::OpenHome: w.member("action", "open-home"); break;
        case K::OpenSharing: w.member("action", "open-sharing"); break;
        case K::DeepLink: w.member("action", "deep-link").member("url", request.value); break;
        case K::OpenZuzod: w.member("action", "open-zuzod").member("path", request.value); break;
    }
    w.end_object();
    return w.take();
}

fdn::Result<void> forward_to_running_shell(const std::vector<std::string>& args, bool tray_only,
                                           std::string_view broker_origin) {
    // The first callback found decides the route, and the other arguments are then not forwarded.
    auto callback = std::find_if(args.begin(), args.end(), [](const std::string& a) { return is_auth_callback_url(a); });
    const bool adopt = callback != args.end();
    // Loopback is shared by every account of the machine: a listener of another user there would
    // collect this sign-in or activation. Then this start goes on as if no shell ran.
    if (auto url = fdn::parse_url(broker_origin); url && url->port_or_default()) {
        const std::uint16_t port = *url->port_or_default();
        // A free port passes too; with nobody listening, the request below ends in the transport
        // error.
        if (!loopback_port_is_own_or_free(port))
            return fdn::fail("session broker on 127.0.0.1:" + std::to_string(port) + " belongs to another user");
    }
    fdn::HttpRequest req;
    req.method = "POST";
    req.headers = {{"content-type", "application/json"}};
    if (adopt) {
        req.url = std::string(broker_origin) + "/api/session/adopt";
        fdn::json::Writer w;
        w.begin_object().member("url", *callback).end_object();
        req.body = w.take();
        req.total_timeout = std::chrono::seconds(20);
    } else {
        req.url = std::string(broker_origin) + "/api/shell/activate";
        req.body = activation_body(find_activation_url(args, tray_only));
        req.total_timeout = std::chrono::seconds(4);
    }
    // Connecting may use up the whole allowance, 20 or 4 seconds, but does not extend it.
    req.connect_timeout = req.total_timeout;
    const std::string what = adopt ? "auth callback" : "shell activation";
    auto reply = fdn::http_request(req);
    if (!reply)
        return fdn::fail(fdn::Error::context("running session broker did not accept " + what,
                                             fdn::Error::enclosed("transport ", reply.error().error())));
    if (reply->status == 200) return {};
    // Only 200 counts as accepted: a 204 reads "rejected" without its number, while a 404 ends in
    // "HTTP 404".
    if (reply->status < 400) return fdn::fail("running session broker rejected " + what);
    return fdn::fail("running session broker did not accept " + what + ": HTTP " + std::to_string(reply->status));
}

}  // namespace lwcore
