// Setting the gateway's ownership receipt aside: only with nothing on the gateway port and no usable
// worker home named in it; a link is moved as a link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "foundation/json.hpp"
#include "sharing/sharing_works.hpp"
#include "support/loopback.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

// The fixture keeps a socket listening on loopback for the whole test and lets each call choose
// whether the environment names that port or port 0. A served and an unserved gateway can
// therefore be compared over the same receipt without closing anything in between.
class GatewayReceipt : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = fdn::test::listen_on_loopback(0, 4);
        ASSERT_GE(listener_, 0);
        port_ = fdn::test::bound_port(listener_);
        // Creates the folder but leaves the receipt's own path free, so each test can put a file,
        // a link or a folder there.
        fs::create_directories(receipt().parent_path());
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when listener_ may still hold a
        // negative value.
        if (listener_ >= 0) ::close(listener_);
    }
    fs::path receipt() const { return box_.home() / ".rovoze" / "up.json"; }
    platform::Environment env(bool serving) const {
        // Nothing ever accepts a connection on port 0.
        return platform::Environment::of({{"HOME", box_.home().string()},
                                          {"ROVOZE_GATEWAY_PORT", std::to_string(serving ? port_ : 0)}});
    }
    std::string discard(bool serving, bool confirm = true) const {
        auto r = discard_gateway_receipt(env(serving), confirm);
        return r ? fdn::json::to_compact(*r) : "error " + r.error().text;
    }

    ShellSandbox box_;
    int listener_ = -1;
    unsigned short port_ = 0;
};

TEST_F(GatewayReceipt, AStaleReceiptIsSetAsideAndAServedOneKept) {
    // Text that is not JSON can name no worker home, so what keeps this receipt in the first two
    // calls is the missing confirmation and then the served port.
    std::ofstream(receipt()) << "not json";
    EXPECT_EQ(discard(false, false), "error confirm=true required");
    EXPECT_EQ(discard(true), "error a Rovoze gateway is serving its port; its ownership receipt is not stale and is kept");
    ASSERT_TRUE(fs::exists(receipt()));

    const std::string reply = discard(false);
    // The end of the new name after ".stale-" is left open, so the reply is compared by its
    // beginning.
    const std::string head = R"({"ok":true,"receipt":")" + receipt().string() + R"(","movedTo":")" + receipt().string() +
                             ".stale-";
    ASSERT_TRUE(reply.starts_with(head)) << reply;
    EXPECT_FALSE(fs::exists(receipt()));
    EXPECT_EQ(discard(false), "error there is no Rovoze gateway ownership receipt to set aside");

    // A folder with an empty object as its config.json already counts as a usable home; no session
    // is needed for the receipt to be kept.
    const fs::path home = box_.home() / "worker";
    fs::create_directories(home);
    std::ofstream(home / "config.json") << "{}";
    std::ofstream(receipt()) << R"({"startedFrom":")" << home.string() << R"("})";
    EXPECT_EQ(discard(false), "error the Rovoze gateway ownership receipt names the usable worker home " +
                                  home.string() + "; it is kept");
}

TEST_F(GatewayReceipt, ALinkToAMissingFileIsMovedAsALink) {
    // The target is not created, so fs::exists would report false before and after the move. The
    // checks below look at the link itself.
    fs::create_symlink(box_.root() / "gone.json", receipt());
    const std::string reply = discard(false);
    ASSERT_TRUE(reply.starts_with(R"({"ok":true,)")) << reply;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(receipt())));
    std::size_t links = 0;
    for (const auto& entry : fs::directory_iterator(receipt().parent_path()))
        if (entry.is_symlink() && fs::read_symlink(entry.path()) == box_.root() / "gone.json") ++links;
    EXPECT_EQ(links, 1u);

    // The move has freed the path, so a folder can now stand where the receipt was.
    fs::create_directories(receipt());
    EXPECT_EQ(discard(false), "error Rovoze gateway ownership receipt is not a file or link; it is kept");
}

}  // namespace
}  // namespace lwcore::test
