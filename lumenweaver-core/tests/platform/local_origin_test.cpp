/*
 * Checks how a page URL is mapped to a key and back. The scheme and host must match and no port
 * may be given; an empty path or "/" means /index.html, and the query is dropped. Other URLs give
 * no key.
 */
#include "platform/local_origin.hpp"

#include <gtest/gtest.h>

namespace lwcore {
namespace {

TEST(LocalOrigin, PageKeysAtTheLocalOrigin) {
    struct Row { const char* url; const char* key; };
    const Row rows[] = {
        {"lwui://localhost/index.html", "/index.html"},
        {"lwui://localhost/", "/index.html"},
        {"lwui://localhost", "/index.html"},
        {"lwui://localhost/sharing.html?x=1", "/sharing.html"},
        {"lwui://evil/index.html", nullptr},
        {"lwui://localhost:8080/index.html", nullptr},
        {"http://localhost/index.html", nullptr},
    };
    for (const auto& r : rows) {
        auto k = local_page_key(r.url);
        if (r.key) { ASSERT_TRUE(k) << r.url; EXPECT_EQ(*k, r.key); }
        else EXPECT_FALSE(k) << r.url;
    }
    EXPECT_EQ(local_page_url("/sharing.html"), "lwui://localhost/sharing.html");
}

}  // namespace
}  // namespace lwcore
