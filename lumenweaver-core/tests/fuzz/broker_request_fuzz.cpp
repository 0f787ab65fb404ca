// libFuzzer target for the session broker's requests, from the bytes on the connection to the reply:
// the bytes arrive in chunks whose sizes come from the input, as from a client, and every outcome must
// keep the reader's bounds; a request that reads is then answered through the broker's own route table
// (activation and deep link, ticket, adoption and its callback URL, sign-out, tenant switch, the
// browser rules before each), signed out or, when the first byte's high bit is set, with a stored
// session. The identity authority is 127.0.0.1:1, which refuses every connection, so no sign-in can
// be adopted and no ticket minted; what a page of another site sends never changes or mints anything;
// an accepted activation is the one message the shell receives, in the form the route promises.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/json.hpp"
#include "fuzz_support.hpp"
#include "platform/data_protector.hpp"
#include "session_broker/broker_http.hpp"
#include "session_broker/broker_request.hpp"
#include "session_broker/broker_server.hpp"
#include "session_broker/identity_urls.hpp"
#include "session_broker/session_contract.hpp"
#include "session_broker/session_store.hpp"
#include "session_broker/shell_activation.hpp"

namespace {

constexpr std::uint16_t kPort = 3512;

bool is_broker_origin(std::string_view origin) {
    return origin == "http://127.0.0.1:3512" || origin == "http://localhost:3512";
}

// Whether a browser page of another site or origin sent the request (as its headers say).
bool from_other_site(const lwcore::BrokerHeaders& headers) {
    const auto site = lwcore::find_sec_fetch_site(headers);
    const auto origin = lwcore::find_header(headers, "origin");
    return (site && *site != "same-origin") || (origin && !is_broker_origin(*origin));
}

void check_reply(const lwcore::BrokerRequest& request, const lwcore::BrokerReply& reply,
                 lwcore::ActivationReceiver& receiver, const std::string& identity) {
    using lwcore::ShellActivation;
    const std::uint16_t s = reply.status;
    LW_FUZZ_CHECK(s == 200 || s == 204 || s == 400 || s == 401 || s == 403 || s == 404 || s == 405 || s == 503);
    const std::string bytes = lwcore::serialize_broker_reply(reply);
    LW_FUZZ_CHECK(bytes.starts_with("HTTP/1.1 " + std::to_string(s) + " "));
    if (reply.body) {
        auto again = fdn::json::parse_value(fdn::json::to_compact(*reply.body));
        LW_FUZZ_CHECK(again.has_value());
        if (s != 200) LW_FUZZ_CHECK(reply.body->find("error") && reply.body->find("error")->is_string());
    }

    const std::string& target = request.target;
    const bool changes = target == "/api/shell/activate" || target == "/api/session/ticket" ||
                         target == "/api/session/adopt" || target == "/api/session/logout";
    if (changes && s == 200) LW_FUZZ_CHECK(request.method == "POST" && !from_other_site(request.headers));
    // Nothing can be redeemed, minted or switched with an authority that refuses every connection.
    if (target == "/api/session/adopt" || target == "/api/session/ticket") LW_FUZZ_CHECK(s != 200);
    if (target == "/api/session/tenant") LW_FUZZ_CHECK(s != 200);
    // Only the identity website's preflight is let through.
    if (s == 204) {
        const auto origin = lwcore::find_header(request.headers, "origin");
        LW_FUZZ_CHECK(request.method == "OPTIONS" && origin && *origin == identity);
    }

    lwcore::ActivationMessage message;
    const auto state = receiver.try_receive(message);
    if (target == "/api/shell/activate" && s == 200) {
        LW_FUZZ_CHECK(state == lwcore::ActivationReceiver::State::Message && !message.background);
        const auto& a = message.activation;
        switch (a.kind) {
            case ShellActivation::Kind::OpenHome:
            case ShellActivation::Kind::OpenSharing: LW_FUZZ_CHECK(a.value.empty()); break;
            case ShellActivation::Kind::DeepLink:
                LW_FUZZ_CHECK(a.value.size() <= lwcore::kActivationTextLimit);
                LW_FUZZ_CHECK(!lwcore::is_auth_callback_url(a.value));
                break;
            case ShellActivation::Kind::OpenZuzod:
                LW_FUZZ_CHECK(a.value.size() <= lwcore::kActivationTextLimit);
                LW_FUZZ_CHECK(a.value.starts_with('/') && lwcore::is_zuzod_path_arg(a.value));
                break;
        }
        // The route reads what it queued the same way again.
        auto again = lwcore::parse_shell_activation(request.body);
        LW_FUZZ_CHECK(again && again->kind == a.kind && again->value == a.value);
    } else {
        // No other request reaches the shell (a refused adoption announces nothing).
        LW_FUZZ_CHECK(state != lwcore::ActivationReceiver::State::Message);
    }
}

void route(const lwcore::BrokerRequest& request, bool signed_in) {
    auto& scratch = lwfuzz::Scratch::get();
    static const auto protector = lwcore::platform::key_file_data_protector(scratch.root() / "key");
    const auto run = scratch.fresh();
    auto store = std::make_shared<const lwcore::DpapiSessionStore>(run / "session.dpapi", protector);
    const std::string identity = lwfuzz::RefusedPort::get().origin();
    if (signed_in) {
        const lwcore::StoredSession session{std::string(lwcore::kSessionSchema), "rvzs_fuzz-token", identity,
                                            "acct_1", "user@example.com", "User", "tenant-a",
                                            "2030-01-01T00:00:00Z", std::string(lwcore::kSessionAudience)};
        LW_FUZZ_CHECK(store->save_plaintext(lwcore::serialize_stored_session(session)).has_value());
    }
    auto channel = lwcore::ActivationChannel::create();
    lwcore::BrokerServer server{-1, lwcore::BrokerSettings{identity, "default", kPort}, nullptr, store,
                                std::move(channel.sender)};
    const lwcore::BrokerReply reply = lwcore::route_broker_request(request, server);
    check_reply(request, reply, channel.receiver, identity);
    // Signed out stays signed out: no request stores a session.
    if (!signed_in) LW_FUZZ_CHECK(!std::filesystem::exists(store->path()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const bool signed_in = (data[0] & 0x80) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string buffer;
    std::size_t at = 0;
    for (;;) {
        auto head = lwcore::parse_broker_head(buffer);
        if (head) {
            if (!*head) return 0;
            const auto& parsed = **head;
            if (parsed.body_start > lwcore::kBrokerRequestLimit ||
                parsed.content_length > lwcore::kBrokerRequestLimit - parsed.body_start)
                std::abort();
            if (buffer.size() < parsed.body_start + parsed.content_length) {
                // The body as the client would send it: what the input has left, padded.
                buffer.append(bytes.substr(std::min(at, bytes.size())));
                buffer.resize(std::max(buffer.size(), parsed.body_start + parsed.content_length), 'x');
            }
            auto request = lwcore::finish_broker_request(**head, buffer, kPort);
            if (request) {
                if (request->body.size() != parsed.content_length) std::abort();
                (void)lwcore::find_sec_fetch_site(request->headers);
                route(*request, signed_in);
            }
            return 0;
        }
        if (at >= bytes.size()) return 0;
        buffer.append(bytes.substr(at, chunk));
        at += chunk;
    }
}
