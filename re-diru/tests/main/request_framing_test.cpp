// How the service frames requests on a kept-alive connection when it does not read a body, and when the
// framing itself is faulty: a refusal that needs no body is answered at once, and the connection is
// kept only when no byte of the unread body can be taken for a request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/capability_signer.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace rediru::testing;
using namespace std::chrono_literals;

// The status lines in `raw`, in order.
std::vector<std::string> status_lines(const std::string& raw) {
    std::vector<std::string> lines;
    for (auto at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1))
        lines.push_back(raw.substr(at, raw.find("\r\n", at) - at));
    return lines;
}

}  // namespace

// Each request is sent on a connection of its own, with a GET of health behind it where the framing
// leaves the connection to carry one; what comes back, and how soon the connection ends, is checked.
// An unsigned request on a capability route is refused without its body, so the 401 comes at once
// however much of the body is still to come; a body of up to 64 KiB that has already arrived (sent
// with its head) is then skipped and the connection carries the next request, and otherwise the
// connection ends. HTTP/1.0 has no transfer codings: a request framed by one is refused with 400 and
// the connection ends, so nothing after it is read as a request.
TEST(RequestFraming, RefusalsDoNotWaitForBodiesAndFaultyFramingEndsTheConnection) {
    fdn::test::TempDir tmp;
    CapabilitySigner signer(tmp.path());
    auto svc = ServiceProcess::start(tmp, {{"LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", signer.public_key_path()},
                                           {"LW_BASE_ROVOZE_CAPABILITY_KEY_ID", signer.key_id()}});
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto unsigned_post = [](std::size_t length) {
        return "POST /api/rovoze/workspace/mounts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    const std::string unauthorized = "HTTP/1.1 401 Unauthorized";
    struct Case {
        std::string name;
        std::string sent;
        std::vector<std::string> replies;
    } cases[] = {
        {"unsigned, declaring 60 KiB and sending none", unsigned_post(61'440), {unauthorized}},
        {"unsigned, declaring 60 KiB and sending half", unsigned_post(61'440) + std::string(30'720, ' '),
         {unauthorized}},
        {"unsigned, its whole body sent, health behind it", unsigned_post(1024) + std::string(1024, ' ') + health,
         {unauthorized, "HTTP/1.1 200 OK"}},
        {"unsigned, 20,000 bytes sent with its head, health behind it",
         unsigned_post(20'000) + std::string(20'000, ' ') + health, {unauthorized, "HTTP/1.1 200 OK"}},
        {"unsigned, 65,536 bytes sent with its head, health behind it",
         unsigned_post(65'536) + std::string(65'536, ' ') + health, {unauthorized, "HTTP/1.1 200 OK"}},
        {"unsigned, 65,537 bytes sent with its head: too long to skip",
         unsigned_post(65'537) + std::string(65'537, ' ') + health, {unauthorized}},
        {"HTTP/1.0 chunked, kept alive, health behind it",
         "POST /api/workspace/mounts HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" +
             health,
         {"HTTP/1.0 400 Bad Request"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_loopback(svc.port(), 30s);
        ASSERT_GE(fd, 0);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        const std::string raw = read_until_closed(fd);
        const auto took = std::chrono::steady_clock::now() - started;
        ::close(fd);
        EXPECT_EQ(status_lines(raw), c.replies) << raw.substr(0, 600);
        // The stall bound on a body is 15 s: the reply and the end come long before it.
        EXPECT_LT(took, 8s);
    }
    EXPECT_EQ(svc.get("/api/health").status, 200);
}
