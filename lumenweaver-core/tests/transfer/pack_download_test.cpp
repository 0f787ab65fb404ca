#include "transfer/download.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/crypto.hpp"
#include "support/archive_maker.hpp"
#include "support/feed_server.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;
using test::FeedAnswer;
using test::FeedServer;

TEST(PackDownload, ProxyChoice) {
    struct Case {
        const char* url;
        platform::Environment::Variables env;
        const char* result;  // "direct", the proxy, or the error text
    };
    const Case cases[] = {
        {"https://a.example/x", {{"https_proxy", "http://p1:1"}, {"HTTPS_PROXY", "http://p2:2"}}, "http://p1:1"},
        {"https://a.example/x", {{"HTTP_PROXY", "http://p:3"}}, "direct"},
        {"http://a.example/x", {{"HTTP_PROXY", "http://p:3"}}, "http://p:3"},
        {"https://a.example/x", {{"ALL_PROXY", "socks5://p"}}, "socks5://p:1080"},
        {"https://a.example/x", {{"all_proxy", "socks://u:pw@p:9"}}, "socks5://u:pw@p:9"},
        {"https://a.example/x", {{"https_proxy", "socks4a://p"}}, "socks4a://p:1080"},
        {"https://a.example/x", {{"https_proxy", "socks4://p/"}}, "socks4://p:1080"},
        {"https://a.example/x", {{"https_proxy", "proxy:3128"}}, "http://proxy:3128"},
        {"https://a.example/x", {{"https_proxy", "   "}, {"HTTPS_PROXY", "http://p2:2"}}, "http://p2:2"},
        {"https://a.example/x", {{"https_proxy", "https://p:1"}}, "configured pack download proxy is invalid"},
        {"https://a.example/x", {{"https_proxy", " http://p:1"}}, "configured pack download proxy is invalid"},
        {"https://a.example/x", {{"https_proxy", "http://p:port"}}, "configured pack download proxy is invalid"},
        {"https://127.0.0.1/x", {{"https_proxy", "https://bad"}}, "direct"},
        {"https://[::1]:9/x", {{"https_proxy", "http://p:1"}}, "direct"},
        {"https://a.localhost/x", {{"https_proxy", "http://p:1"}}, "direct"},
        {"https://a.example/x", {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, "direct"},
        {"https://a.example/x", {{"https_proxy", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", "a.example"}}, "http://p:1"},
        {"https://b.a.example/x", {{"https_proxy", "http://p:1"}, {"no_proxy", ".a.example"}}, "direct"},
        {"https://b.a.example/x", {{"https_proxy", "http://p:1"}, {"no_proxy", "*.a.example"}}, "direct"},
        {"https://ba.example/x", {{"https_proxy", "http://p:1"}, {"no_proxy", "a.example"}}, "http://p:1"},
        {"https://a.example:8443/x", {{"https_proxy", "http://p:1"}, {"no_proxy", "a.example:8443"}}, "direct"},
        {"https://a.example/x", {{"https_proxy", "http://p:1"}, {"no_proxy", "a.example:8443"}}, "http://p:1"},
        {"https://a.example/x", {{"https_proxy", "http://p:1"}, {"no_proxy", "x, a.example"}}, "direct"},
        {"https://10.0.0.1/x", {{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://p:1"},
        {"https://10.0.0.0/x", {{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "direct"},
        {"not a url", {}, "invalid pack download URL"},
    };
    for (const Case& c : cases) {
        auto r = choose_download_proxy(c.url, platform::Environment::of(c.env));
        const std::string got = !r ? r.error().message() : (*r ? **r : "direct");
        EXPECT_EQ(got, c.result) << c.url;
    }
}

TEST(PackDownload, PlainHttpOnlyForLoopback) {
    const auto env = platform::Environment::of({});
    auto refused = download_client_for("http://user:secret@feed.example/packs/t/packs.json", env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "pack download URL must use https: http://feed.example/packs/t/packs.json");
    EXPECT_TRUE(download_client_for("http://127.0.0.1:9/x", env));
    EXPECT_TRUE(download_client_for("https://feed.example/x", env));
}

std::size_t requests_to(const FeedServer& server, const std::string& path) {
    std::size_t n = 0;
    for (const auto& head : server.requests())
        if (head.starts_with("GET " + path + " ")) ++n;
    return n;
}

struct Download : ::testing::Test {
    fdn::test::TempDir tmp{"lw-download"};
    fs::path dest = tmp / "asset.tar.zst";
    std::string body = std::string(700'000, 'x') + "end";
    std::string digest = fdn::sha256_hex(body);
    const platform::Environment env = platform::Environment::of({});
};

TEST_F(Download, RetriesVerifiesAndSendsOnlyItsHeaders) {
    FeedServer server({{"/ok", {{503, "busy"}, {503, "busy"}, {200, body}}},
                       {"/down", {{503, "busy"}}},
                       {"/cut", {{200, body, {}, 1000}}}});
    ASSERT_NE(server.port(), 0);
    std::uint64_t last = 0;
    auto ok = download_verified_asset(server.base() + "/ok", dest, digest, [&](std::uint64_t n) { last = n; }, env);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(last, body.size());
    EXPECT_EQ(fs::file_size(dest), body.size());
    const auto heads = server.requests();
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(heads[2], "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                            "\r\nUser-Agent: Lumenweaver-Core/1.3.114\r\nAccept: */*\r\nAccept-Encoding: gzip");

    auto down = download_verified_asset(server.base() + "/down", dest, digest, {}, env);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "download failed (" + server.base() + "/down): HTTP status 503 (after 3 attempts)");
    EXPECT_FALSE(fs::exists(dest));

    auto cut = download_verified_asset(server.base() + "/cut", dest, digest, {}, env);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message().starts_with("download interrupted (" + server.base() + "/cut): "))
        << cut.error().message();
    EXPECT_TRUE(cut.error().message().ends_with(" (after 3 attempts)"));
    EXPECT_FALSE(fs::exists(dest));
}

// The bytes gzip-compressed, by libarchive's raw writer.
std::string gzipped(const std::string& bytes) {
    std::string out(bytes.size() + 4096, '\0');
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    archive_write_open_memory(a, out.data(), out.size(), &used);
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

TEST_F(Download, GzipBodiesAreDecodedBeforeTheDigest) {
    const std::string packed = gzipped(body);
    ASSERT_LT(packed.size(), body.size());
    FeedServer server({{"/gz", {{200, packed, {{"Content-Encoding", "gzip"}}}}}});
    auto r = download_verified_asset(server.base() + "/gz", dest, digest, {}, env);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fs::file_size(dest), body.size());
}

TEST_F(Download, DigestMismatchIsNotRetried) {
    FeedServer server({{"/a", {{200, body}}}});
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = download_verified_asset(server.base() + "/a", dest, upper, {}, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sha256 mismatch for " + server.base() + "/a: got " + digest + ", expected " + upper);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Download, RedirectLimit) {
    std::map<std::string, std::vector<FeedAnswer>> answers;
    for (int i = 0; i < 6; ++i)
        answers["/r" + std::to_string(i)] = {{302, "", {{"Location", "/r" + std::to_string(i + 1)}}}};
    answers["/r6"] = {{200, body}};
    FeedServer server(answers);
    EXPECT_TRUE(download_verified_asset(server.base() + "/r1", dest, digest, {}, env));  // 5 redirects
    auto six = download_verified_asset(server.base() + "/r0", dest, digest, {}, env);
    ASSERT_FALSE(six);
    EXPECT_TRUE(six.error().message().starts_with("download failed (" + server.base() + "/r0): "));
}

// A redirect to plain http on another host is refused before that host is contacted, by the
// download and by any request of the client alike, on any hop, with the target shown without its
// credentials.
TEST_F(Download, PlainHttpRedirectTargetsAreRefused) {
    FeedServer server({{"/away", {{302, "", {{"Location", "http://user:secret@feed.example/packs/t/x"}}}}},
                       {"/packs/t/packs.json", {{301, "", {{"Location", "/hop"}}}}},
                       {"/hop", {{302, "", {{"Location", "http://feed.example:8080/packs/t/packs.json"}}}}}});
    auto r = download_verified_asset(server.base() + "/away", dest, digest, {}, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pack download URL must use https: http://feed.example/packs/t/x");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(dest));

    auto client = download_client_for(server.base() + "/packs/t/packs.json", env);
    ASSERT_TRUE(client) << client.error().message();
    auto fetched = fdn::http_request(client->request);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().error().message(),
              "pack download URL must use https: http://feed.example:8080/packs/t/packs.json");
    EXPECT_EQ(server.requests().size(), 3u);
}

// A feed that goes silent mid-body fails each attempt on the read limit, and nothing is left.
TEST_F(Download, StalledBodyFailsOnTheReadLimit) {
    // The limit leaves a busy machine time to deliver a body that flows; the stalls outlast it well.
    FeedServer server({{"/slow", {{200, body, {}, 3000, true}, {200, body, {}, 3000, true}, {200, body}}},
                       {"/stuck", {{200, body, {}, 3000, true}}}});
    const DownloadTiming quick{.read = std::chrono::milliseconds(1000)};
    auto ok = download_verified_asset(server.base() + "/slow", dest, digest, {}, env, quick);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(fs::file_size(dest), body.size());
    EXPECT_EQ(server.requests().size(), 3u);

    auto stuck = download_verified_asset(server.base() + "/stuck", dest, digest, {}, env, quick);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().message(),
              "download interrupted (" + server.base() + "/stuck): no data received for 1 s (after 3 attempts)");
    EXPECT_FALSE(fs::exists(dest));
}

// Archives unpack while they arrive. Only a whole archive whose digest matches counts: a mismatch is
// told before anything the unpack met, and whatever failed leaves nothing unpacked.
TEST_F(Download, UnpacksWhileItArrivesAndOnlyAVerifiedArchiveCounts) {
    // Incompressible bytes several times what the pipe to the unpacker holds, so that it runs behind
    // the download, and a failure at the first member still has most of the archive to come.
    std::mt19937_64 rng(5);
    std::string noise(3 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    auto archive = [&](const std::vector<test::Member>& members) {
        test::write_archive(tmp / "a.tar.zst", members);
        return test::read_text(tmp / "a.tar.zst");
    };
    const std::string good = archive({{"p/", AE_IFDIR, ""}, {"p/big", AE_IFREG, noise}, {"p/l", AE_IFLNK, "big"}});
    const std::string hostile = archive({{"../evil", AE_IFREG, "x"}, {"p/big", AE_IFREG, noise}});
    const fs::path unpack = tmp / "staging" / "unpacked";
    FeedServer server({{"/good", {{200, good, {}, 1 << 20}, {200, good}}}, {"/hostile", {{200, hostile}}}});

    std::uint64_t last = 0;
    auto ok = download_verified_unpacked(server.base() + "/good", unpack, "p", fdn::sha256_hex(good), "pack unpack failed",
                                         [&](std::uint64_t n) { last = n; }, env);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, unpack / "p");
    EXPECT_EQ(test::read_text(unpack / "p" / "l"), noise);
    EXPECT_EQ(last, good.size());
    EXPECT_EQ(requests_to(server, "/good"), 2u);  // the first answer broke off
    // The archive itself is kept nowhere.
    std::vector<std::string> staged;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "staging")) staged.push_back(e.path().lexically_relative(tmp.path()).string());
    std::sort(staged.begin(), staged.end());
    EXPECT_EQ(staged, (std::vector<std::string>{"staging/unpacked", "staging/unpacked/p", "staging/unpacked/p/big",
                                                "staging/unpacked/p/l"}));

    struct Case {
        const char* name;
        std::string path;
        std::string expected_digest;
        std::string error;
    };
    const std::string base = server.base();
    const Case cases[] = {
        {"verified, refused by the unpack, not fetched again", "/hostile", fdn::sha256_hex(hostile),
         "pack unpack failed: archive entry leads outside the archive: ../evil"},
        {"refused bytes that are not the archive", "/hostile", fdn::sha256_hex(good),
         "sha256 mismatch for " + base + "/hostile: got " + fdn::sha256_hex(hostile) + ", expected " + fdn::sha256_hex(good)},
        {"good bytes that are not the archive", "/good", fdn::sha256_hex(hostile),
         "sha256 mismatch for " + base + "/good: got " + fdn::sha256_hex(good) + ", expected " + fdn::sha256_hex(hostile)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = requests_to(server, c.path);
        auto r = download_verified_unpacked(base + c.path, unpack, "p", c.expected_digest, "pack unpack failed", {}, env);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(requests_to(server, c.path), before + 1);
        EXPECT_FALSE(fs::exists(unpack));
        EXPECT_FALSE(fs::exists(tmp / "staging" / "evil"));
    }
}

}  // namespace
}  // namespace lwcore
