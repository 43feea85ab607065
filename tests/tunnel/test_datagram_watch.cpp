// The socket manager's datagram watch on plain UDP sockets, with a thread of the test's reading
// every datagram of the watched socket as UDT's receive thread does.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <optional>
#include <vector>

#include "UdtTestSupport.h"
#include "tunnel/channel/TunnexDatagramWatch.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using Woken = TunnexDatagramWatch::Woken;

std::chrono::milliseconds receiveWait(int fd) {
    timeval wait{};
    socklen_t length = sizeof wait;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, &length);
    return std::chrono::milliseconds(wait.tv_sec * 1000 + wait.tv_usec / 1000);
}

// A watched socket whose every datagram a reader of its own takes, with UDT's receive wait.
class DatagramWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        watched = test::UdpPeers::boundUdp(&watchedAddress);
        peer = test::UdpPeers::boundUdp(&peerAddress);
        const timeval udtWait{0, 10000};
        ASSERT_EQ(::setsockopt(watched, SOL_SOCKET, SO_RCVTIMEO, &udtWait, sizeof udtWait), 0);
        reader = std::thread([this] {
            char buffer[2048];
            while (!stopping.load()) {
                const ssize_t got = ::recv(watched, buffer, sizeof buffer, 0);
                if (got == 0) empties.fetch_add(1);
            }
        });
    }
    void TearDown() override {
        stopping.store(true);
        reader.join();
        ::close(watched);
        ::close(peer);
    }
    void sendFrom(int fd, const sockaddr_storage& to, size_t length) {
        std::vector<char> bytes(length, 'x');
        ASSERT_EQ(::sendto(fd, bytes.data(), length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)),
                  ssize_t(length));
    }

    int watched = -1, peer = -1;
    sockaddr_storage watchedAddress{}, peerAddress{};
    std::atomic<bool> stopping{false};
    std::thread reader;
    std::atomic<int> empties{0};  // empty datagrams the reader took
};

TEST_F(DatagramWatchTest, EverySendOfTheWatchedSocketEndsAWaitWhateverReadsItsDatagrams) {
    TunnexDatagramWatch watch;
    ASSERT_TRUE(watch.add(watched));
    ASSERT_TRUE(watch.reportSends(true));
    // Arrivals are the reader's; they end no wait.
    for (int i = 0; i < 5; ++i) sendFrom(peer, watchedAddress, 20);
    EXPECT_EQ(watch.wait(100ms).reason, Woken::TimedOut);
    // A send does, however soon the reader takes the answer to it, and each is counted.
    for (int round = 0; round < 20; ++round) {
        sendFrom(watched, peerAddress, 16);
        sendFrom(peer, watchedAddress, 16);
        const auto wake = watch.wait(10s);
        EXPECT_EQ(wake.reason, Woken::Sent) << "round " << round;
        EXPECT_EQ(wake.sends, 1) << "round " << round;
    }
    // One that came while nobody waited ends the next wait.
    sendFrom(watched, peerAddress, 16);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(watch.wait(10s).reason, Woken::Sent);
    // Off, sends end nothing; the ring still does.
    ASSERT_FALSE(watch.reportSends(false));
    sendFrom(watched, peerAddress, 16);
    EXPECT_EQ(watch.wait(100ms).reason, Woken::TimedOut);
    watch.ring();
    EXPECT_EQ(watch.wait(10s).reason, Woken::Rung);
    // A socket added while they are on reports them too; a removed one no longer.
    ASSERT_TRUE(watch.reportSends(true));
    sockaddr_storage otherAddress{};
    const int other = test::UdpPeers::boundUdp(&otherAddress);
    ASSERT_TRUE(watch.add(other));
    sendFrom(other, peerAddress, 16);
    EXPECT_EQ(watch.wait(10s).reason, Woken::Sent);
    watch.remove(other);
    sendFrom(other, peerAddress, 16);
    EXPECT_EQ(watch.wait(100ms).reason, Woken::TimedOut);
    ::close(other);
}

TEST_F(DatagramWatchTest, SlowedReceiversWaitLongAndAreWokenWithTheirOwnWaitBack) {
    const auto udtWait = receiveWait(watched);  // as the system rounded it
    TunnexDatagramWatch watch;
    ASSERT_TRUE(watch.add(watched));
    watch.slowReceivers(1500ms);
    EXPECT_TRUE(watch.receiversSlowed());
    EXPECT_EQ(receiveWait(watched), 1500ms);
    // Restored: the reader, in a long wait, gets an empty datagram and waits with its own again.
    watch.slowReceivers(std::nullopt);
    EXPECT_FALSE(watch.receiversSlowed());
    EXPECT_EQ(receiveWait(watched), udtWait);
    EXPECT_TRUE(test::waitFor([&] { return empties.load() == 1; }));
    // A socket that leaves the watch while slowed gets its own wait back, and a wake.
    watch.slowReceivers(1500ms);
    watch.remove(watched);
    EXPECT_EQ(receiveWait(watched), udtWait);
    EXPECT_TRUE(test::waitFor([&] { return empties.load() == 2; }));
    // A wake on its own, watched or not.
    watch.wakeReceiver(watched);
    EXPECT_TRUE(test::waitFor([&] { return empties.load() == 3; }));
}

}  // namespace
}  // namespace kl
