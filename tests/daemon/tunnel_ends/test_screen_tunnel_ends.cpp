// A remote viewer reaches the screen service through the daemon's tunnel: the daemon's forward
// policy vouches for its end once the served user's service (this test's user) has accepted it, and
// the service's listener admits that connection, while a root program's direct connection (no
// voucher) and another user's are refused. The service's port is fixed, so the test runs in a
// network namespace of its own (as root).
#include <gtest/gtest.h>

#include "ForwardTestSupport.h"
#include "LoopbackClient.h"
#include "SockcoreTestSupport.h"
#include "daemon/PWOfferedForwards.h"
#include "foundation/TunnelEndVouchers.h"
#include "screen/server/ViewerListener.h"
#include "tunnel/peer/TunnexContext.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

// Before any thread starts: a network namespace with its loopback up, so that port 7001 is ours.
const bool gPrivateNetwork = test::enterPrivateNetwork();

// The service's end of a viewer: whether the connection was closed without a byte.
bool closedUnread(int client) {
    pollfd fd{client, POLLIN, 0};
    if (::poll(&fd, 1, 10000) != 1) return false;
    char byte;
    return ::recv(client, &byte, 1, 0) == 0;
}

class ScreenTunnelEnds : public test::ForwardPeers {
protected:
    void SetUp() override {
        if (!gPrivateNetwork) GTEST_SKIP() << "needs root for a network namespace of its own";
        test::ForwardPeers::SetUp();
    }
    void TearDown() override {
        if (!gPrivateNetwork) return;
        test::ForwardPeers::TearDown();
    }
};

TEST_F(ScreenTunnelEnds, TheDaemonsVouchedTunnelEndIsServedAndOtherRootOrUserConnectionsAreNot) {
    const auto vouchers = test::makeTempDir("ends") / "tunnel-ends";
    TunnelEndVoucherWriter daemonSide(vouchers);
    TunnelEndVoucherReader serviceSide(vouchers);
    // The daemon's policy, offering the screen service, which this test's user serves.
    PWServedScreen::Options screen;
    screen.servedUser = [] { return std::optional<uid_t>(::geteuid()); };
    context->setForwardPolicy(offeredForwardPolicy([] { return std::vector<std::string>{kPWScreenServiceType}; },
                                                   std::make_shared<PWServedScreen>(std::move(screen)),
                                                   [&](const sockaddr_storage& end) { daemonSide.vouch(end); }));
    std::mutex mutex;
    std::vector<std::shared_ptr<KLNetSocket>> served;
    auto servedCount = [&] {
        std::lock_guard lock(mutex);
        return served.size();
    };
    ViewerListener listener(
        1000,
        [&](std::shared_ptr<KLNetSocket> socket) {
            std::lock_guard lock(mutex);
            served.push_back(std::move(socket));
        },
        [&](const sockaddr_storage& peer) { return serviceSide.admits(peer); });
    ASSERT_TRUE(listener.start(kPWScreenMainPort));

    connect(false);
    const uint16_t throughTunnel = forward(peerA, kPWScreenMainPort, "svc-screen");
    int viewer = test::plainConnect(AF_INET, throughTunnel);
    ASSERT_GE(viewer, 0);
    ASSERT_TRUE(test::waitFor([&] { return servedCount() == 1; }, 20s)) << "the tunnel's end was not served";
    // What the service sends reaches the viewer through the tunnel.
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(served.front()->sendBytes("RFB 003.889\n", 12));
    }
    char greeting[12] = {};
    ASSERT_TRUE(test::readExactly(viewer, greeting, sizeof greeting));
    EXPECT_EQ(std::string(greeting, sizeof greeting), "RFB 003.889\n");

    // Root's own direct connection carries no voucher; nobody's is another user's.
    for (uid_t owner : {uid_t(0), uid_t(65534)}) {
        SCOPED_TRACE(owner);
        int direct = test::socketOwnedBy(AF_INET, owner);
        ASSERT_GE(direct, 0);
        sockaddr_storage address = test::loopbackAddress(AF_INET, kPWScreenMainPort);
        ASSERT_EQ(::connect(direct, reinterpret_cast<sockaddr*>(&address), test::addressLength(address)), 0);
        EXPECT_TRUE(closedUnread(direct));
        EXPECT_EQ(servedCount(), 1u);
        ::close(direct);
    }
    ::close(viewer);
}

}  // namespace
}  // namespace kl
