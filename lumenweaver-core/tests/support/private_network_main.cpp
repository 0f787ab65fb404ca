// The main of the test programs that use the session broker's port: each runs in a private network
// namespace (see private_network.hpp), entered before the tests start any thread or process.
#include <gtest/gtest.h>

#include <string_view>

#include "support/private_network.hpp"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
    // Listing the tests needs no network and must not wait for the port lock.
    if (!listing) lwcore::test::enter_private_network(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
