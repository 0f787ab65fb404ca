/*
 * Scripts one fake authority with a default 401 for the path and one special reply per token.
 * Complete replies are given as status, body and content type; those that must break off are
 * written out as raw HTTP text.
 */
#include "support/identity_cases.hpp"

#include <string>

namespace rediru::testing {

void answer_identity_cases(fdn::test::FakeIdentityAuthority& authority, std::chrono::seconds stall) {
    using fdn::test::IdentityAnswer;
    const std::string me = "/api/auth/me";
    auto token = [&](const std::string& name, IdentityAnswer answer) { authority.answer_token(me, name, std::move(answer)); };
    // Status line and headers announcing `length` bytes, then only `part` of them.
    auto partial = [&](int status, std::size_t length, const std::string& part) {
        IdentityAnswer a;
        // The announced length exceeds what is sent: "stall200" promises 100 bytes and sends 11,
        // so a client that trusts the header keeps waiting for the other 89.
        a.raw = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(length) + "\r\n\r\n" + part;
        a.hold_open = stall;
        return a;
    };

    authority.answer(me, {401, R"({"error":"unknown token"})"});
    token("ok", {200, R"({"account":{"id":"a1"},"authMode":"session","memberships":[{"tenantId":"t1"}]})"});
    token("partial", {200, R"({"account":{"id":"a1"},"memberships":null})"});
    token("notjson", {200, "plain words", "text/plain"});
    token("array", {200, "[1,2]"});
    std::string rejected;
    // Each character takes two bytes, so the body is 600 + 700 = 1,300 bytes but 1,000 characters;
    // a limit counted in bytes cuts it elsewhere than one counted in characters.
    for (int i = 0; i < 300; ++i) rejected += "\xc3\xa9";
    rejected += std::string(700, 'x');
    token("reject403", {403, rejected, "text/plain; charset=utf-8"});
    token("reject401", {401, R"({"error":"expired"})"});
    // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
    token("badutf8", {418, "a\xff" "b", "text/plain"});
    token("status599", {599, "odd", "text/plain"});
    token("redirect", {302, "", "application/json", {{"Location", authority.origin() + "/elsewhere"}}});
    token("huge200", {200, R"({"account":{"id":"big"},"pad":")" + std::string(3 << 20, 'p') + "\"}"});
    token("huge403", {403, std::string(3 << 20, 'h'), "text/plain"});
    IdentityAnswer slow;
    slow.raw = "";
    slow.delay = stall;
    token("slow", slow);
    token("stall200", partial(200, 100, R"({"account":)"));
    token("stall403", partial(403, 100, "denied because"));
}

}  // namespace rediru::testing
