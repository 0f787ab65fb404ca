#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace lwcore {
namespace {

TEST(Dispatcher, KnowsTheBridgeAndAuthorityNamesOnly) {
    EXPECT_EQ(dispatcher_command_names().size(), 56u);
    struct Row { const char* name; bool handled; const char* error; };
    const Row rows[] = {
        {"list_packs", true, "command list_packs is not available yet"},
        {"authority_role_status", true, "command authority_role_status is not available yet"},
        {"plugin:app|version", false, nullptr},
        {"nothing_like_this", false, nullptr},
    };
    for (const auto& r : rows) {
        std::optional<fdn::Result<std::string>> got;
        bool handled = invoke_handler({r.name, "{}", "home"}, [&](fdn::Result<std::string> v) { got = std::move(v); });
        EXPECT_EQ(handled, r.handled) << r.name;
        if (r.handled) {
            ASSERT_TRUE(got && !got->has_value());
            EXPECT_EQ(got->error().text, r.error);
        } else {
            EXPECT_FALSE(got);
        }
    }
}

}  // namespace
}  // namespace lwcore
