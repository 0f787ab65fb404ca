// A body that finds no room among the bodies in progress is refused in the capability form on every
// route under /api/rovoze, the challenge route included (which answers its other body failures in
// plain text), served by the real server with a room of 1 KiB. A guarded route reads the body of a
// signed request only: one nobody signed is refused without it.
#include <gtest/gtest.h>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "foundation/http_server.hpp"
#include "foundation/time.hpp"
#include "rovoze_capability/gate/capability_router.hpp"
#include "support/capability_signer.hpp"
#include "support/seams.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace rediru::testing {
namespace {

using namespace std::chrono_literals;

// The four POSTs go to the server one after another, and status, content type and reply body are
// compared whole, so a change in the wording or key order of an error reply fails here too.
TEST(CapabilityBusyBody, IsRefusedInTheCapabilityForm) {
    fdn::test::TempDir tmp;
    CapabilitySigner signer(tmp.path());
    auto authority = std::make_shared<capability::CapabilityAuthority>();
    authority->key_id = signer.key_id();
    authority->verifying_key = capability::Ed25519PublicKey{
        fdn::ed25519_public_key_from_pem(fdn::read_file(signer.public_key_path()).value()).value()};
    // The state path lies under tmp, which is declared first and so destroyed last, after the
    // router and server that hold the authority.
    authority->state_path = tmp.path().string() + "/state/rovoze-capability-authority.json";
    auto ctx = std::make_shared<const capability::CapabilityApiContext>(
        capability::CapabilityApiContext{authority, std::make_shared<ManualClock>(fdn::now())});
    // A request that gets past the gate would come back as 200 "handled", so a refusal that goes
    // missing shows up as a wrong status.
    fdn::http::Handler handled = [](fdn::http::Request&) -> fdn::http::Task<fdn::http::Response> {
        co_return fdn::http::Response::text(200, "handled");
    };
    SharedHandlers shared{handled, handled, handled, handled, handled, handled, handled,
                          handled, handled, handled, handled, handled, handled};
    auto router = std::make_shared<fdn::http::Router>();
    router->nest("/api/rovoze", capability_router(ctx, shared));
    // The server is bound to this runtime, so the runtime is declared first and outlives it.
    fdn::http::Runtime runtime{2};
    auto server = fdn::http::Server::bind(runtime, router,
                                          fdn::http::ServerOptions{.body_memory_limit = 1024, .body_wait = 100ms});
    ASSERT_TRUE(server) << server.error().text;
    (*server)->start();

    // 4096 bytes is four times the 1024-byte room, so the body cannot fit even when no other
    // request is in progress. The test needs no second client to fill the memory.
    const std::string larger_than_the_room(4096, ' ');
    SignedRequest mounts;
    mounts.method = "POST";
    mounts.target = "/api/rovoze/workspace/mounts";
    mounts.action = "rediru.workspace_mounts";
    mounts.body = larger_than_the_room;
    // The request is filled in completely, body included, before it is signed. The signed row
    // below sends the same method, target and body, so the signature matches what arrives.
    HeaderList signed_mounts = signer.headers(mounts);
    signed_mounts.insert(signed_mounts.end(), kJsonContent.begin(), kJsonContent.end());
    const std::string busy =
        "Failed to buffer the request body: the bodies of requests in progress fill the memory set aside for them; "
        "try again later";
    // The two guarded rows share target and body and differ only in their headers: 503 with a
    // signature, 401 without. That difference shows that the signature is checked before the body
    // is buffered. In the last row the one-byte body "{" fits the room, reaches the JSON parser
    // and gets the plain-text 400.
    struct Case {
        std::string name;
        std::string target;
        HeaderList headers;
        std::string body;
        long status;
        std::string content_type;
        std::string reply_body;
    } cases[] = {
        {"challenge", "/api/rovoze/capability/challenges", kJsonContent, larger_than_the_room, 503, "application/json",
         R"({"error":{"code":"CAPABILITY_REQUEST_BODY_BUSY","message":")" + busy + R"("},"ok":false})"},
        {"guarded route, signed", mounts.target, signed_mounts, larger_than_the_room, 503, "application/json",
         R"({"error":{"code":"CAPABILITY_REQUEST_BODY_BUSY","message":")" + busy + R"("},"ok":false})"},
        {"guarded route, not signed", mounts.target, kJsonContent, larger_than_the_room, 401, "application/json",
         R"({"error":{"code":"CAPABILITY_AUTHORITY_REQUIRED","message":"x-rovoze-capability-bundle is required"},"ok":false})"},
        {"challenge whose body fits but is no JSON", "/api/rovoze/capability/challenges", kJsonContent, "{", 400,
         "text/plain; charset=utf-8", "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = http_request((*server)->port(), "POST", c.target, c.headers, c.body);
        // reply.error is printed because a failed connection would otherwise look like nothing
        // more than a wrong status.
        EXPECT_EQ(reply.status, c.status) << reply.error;
        EXPECT_EQ(reply.header("content-type"), c.content_type);
        EXPECT_EQ(reply.body, c.reply_body);
    }
    (*server)->shutdown(2s);
}

}  // namespace
}  // namespace rediru::testing
