// The port of a closed loopback listener stays bound while this machine's programs still send to
// it: a local program that binds the port the moment the forward closes hears nothing a sender
// sent before a quiet time had passed. A new listener on the port takes it back.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KLNetSocket.h"
#include "foundation/KLNetSocketAddress.h"
#include "support/TestEnvironment.h"
#include "tunnel/peer/TunnexDatagramForwardTable.h"
#include "tunnel/peer/TunnexDatagramPortHold.h"
#include "tunnel/protocol/TunnexChannelHash.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using kl::test::waitFor;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kQuiet{500};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A UDP socket on 127.0.0.1:port; -1 when the port is taken.
int bindLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

uint16_t freeLoopbackPort() {
    const int fd = bindLoopback(0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class CountingDelegate : public KLNetSocketDelegate {
public:
    std::atomic<int> received{0};
    void acceptedNewClientSocket(std::shared_ptr<KLNetSocket>) override {}
    void datagramReceivedForSocket(KLNetSocket&, const KLNetDatagram&) override { ++received; }
};

// A local program that goes on sending to the port every millisecond, noting when it sent.
class Sender {
public:
    explicit Sender(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), to_(loopback(port)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const char byte = 'c';
                ::sendto(fd_, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
                {
                    std::lock_guard lock(mutex_);
                    sent_.push_back(Clock::now());
                }
                std::this_thread::sleep_for(1ms);  // the pace of a cursor, not a wait for anything
            }
        });
    }
    ~Sender() {
        stop();
        ::close(fd_);
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t sent() {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }
    // The last send before when (the epoch when none was).
    Clock::time_point lastSendBefore(Clock::time_point when) {
        std::lock_guard lock(mutex_);
        Clock::time_point last{};
        for (auto sent : sent_)
            if (sent < when) last = sent;
        return last;
    }

private:
    int fd_;
    sockaddr_in to_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> sent_;  // guarded by mutex_
    std::thread thread_;
};

// Another local user's program: binds the port as soon as it can, then keeps what reaches it.
class PortTaker {
public:
    explicit PortTaker(uint16_t port) {
        thread_ = std::thread([this, port] {
            int fd = -1;
            while (!stop_ && fd < 0) {
                ++tries_;
                fd = bindLoopback(port);
            }
            if (fd < 0) return;
            boundAt_ = Clock::now();
            bound_ = true;
            while (!stop_) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 20) > 0) {
                    char byte;
                    if (::recv(fd, &byte, 1, 0) >= 0) ++heard_;
                }
            }
            ::close(fd);
        });
    }
    ~PortTaker() {
        stop_ = true;
        thread_.join();
    }
    bool bound() const { return bound_; }
    Clock::time_point boundAt() const { return boundAt_; }  // once bound() is true
    long tries() const { return tries_; }
    int heard() const { return heard_; }

private:
    std::atomic<bool> stop_{false}, bound_{false};
    std::atomic<long> tries_{0};
    std::atomic<int> heard_{0};
    Clock::time_point boundAt_{};  // written before bound_ is set
    std::thread thread_;
};

// Local programs sending to the port as fast as they can, each datagram naming its sender and
// its number; each sender's last number sent so far, published once its send has returned.
class Flood {
public:
    static constexpr size_t kDatagramSize = 12;  // the sender's index and its number

    Flood(uint16_t port, int senders) : sent_(size_t(senders)) {
        for (int index = 0; index < senders; ++index) {
            threads_.emplace_back([this, port, index] {
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                const sockaddr_in to = loopback(port);
                for (uint64_t number = 1; !stop_; ++number) {
                    std::array<char, kDatagramSize> datagram;
                    const uint32_t sender = uint32_t(index);
                    std::memcpy(datagram.data(), &sender, sizeof sender);
                    std::memcpy(datagram.data() + sizeof sender, &number, sizeof number);
                    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                    sent_[size_t(index)] = number;
                }
                ::close(fd);
            });
        }
    }
    ~Flood() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }
    std::vector<uint64_t> sentSoFar() const {
        std::vector<uint64_t> sent;
        for (const auto& number : sent_) sent.push_back(number);
        return sent;
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::atomic<uint64_t>> sent_;
    std::vector<std::thread> threads_;
};

struct Heard {
    uint32_t sender = 0;
    uint64_t number = 0;
};

// The next datagram on fd, read as a flood's; nullopt when it is no flood's, or none came.
std::optional<Heard> nextFloodDatagram(int fd, bool& foreign) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) return std::nullopt;
    std::array<char, 64> datagram;
    const ssize_t size = ::recv(fd, datagram.data(), datagram.size(), 0);
    foreign = size != ssize_t(Flood::kDatagramSize);
    if (foreign) return std::nullopt;
    Heard heard;
    std::memcpy(&heard.sender, datagram.data(), sizeof heard.sender);
    std::memcpy(&heard.number, datagram.data() + sizeof heard.sender, sizeof heard.number);
    return heard;
}

struct CloseCase {
    const char* name;
    bool teardown;  // the tunnel's teardown rather than the forward's own close
};

TEST(DatagramPortHold, AClosedLoopbackListenersPortGoesToNoOneWhileItsSendersSend) {
    for (const CloseCase& close : {CloseCase{"forward closed", false}, CloseCase{"tunnel torn down", true}}) {
        SCOPED_TRACE(close.name);
        TunnexDatagramPortHold hold(kQuiet);
        TunnexDatagramForwardTable table(hold);
        const uint16_t port = freeLoopbackPort();
        const uint32_t hash = 0x5a000000u | port;
        table.markLoopbackOnly(hash);
        auto delegate = std::make_shared<CountingDelegate>();
        ASSERT_TRUE(table.startListener({port, hash}, delegate).ok());
        Sender sender(port);
        ASSERT_TRUE(waitFor([&] { return delegate->received >= 10; }));

        PortTaker taker(port);  // trying before the close
        ASSERT_TRUE(waitFor([&] { return taker.tries() >= 100; }));
        if (close.teardown)
            TunnexDatagramForwardTable::closeSockets(table.close());
        else
            table.removeAndClose(StringForChannelHash(hash));
        const size_t sentAtClose = sender.sent();
        ASSERT_TRUE(waitFor([&] { return sender.sent() >= sentAtClose + 300 || taker.bound(); }));
        sender.stop();

        // Once the sender is quiet the port is let go, and only then.
        ASSERT_TRUE(waitFor([&] { return taker.bound(); }, 30s)) << taker.tries() << " binds tried";
        const auto quietBefore = taker.boundAt() - sender.lastSendBefore(taker.boundAt());
        EXPECT_GE(quietBefore, kQuiet) << "the port went to another program "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(quietBefore).count()
                                       << " ms after a send, after " << taker.tries() << " binds tried";
        EXPECT_EQ(taker.heard(), 0);
        EXPECT_EQ(hold.held(), 0u);
    }
}

TEST(DatagramPortHold, ANewListenerTakesAKeptPortBack) {
    TunnexDatagramPortHold hold(10s);  // nothing is let go during the test
    TunnexDatagramForwardTable table(hold);
    const uint16_t port = freeLoopbackPort();
    const uint32_t first = 0x5b000000u | port, second = 0x5c000000u | port;
    table.markLoopbackOnly(first);
    auto delegate = std::make_shared<CountingDelegate>();
    ASSERT_TRUE(table.startListener({port, first}, delegate).ok());
    Sender sender(port);
    table.removeAndClose(StringForChannelHash(first));
    ASSERT_EQ(hold.held(), 1u);

    // The next viewer's listener on the same port: the kept socket, heard through the new forward.
    auto next = std::make_shared<CountingDelegate>();
    table.markLoopbackOnly(second);
    ASSERT_TRUE(table.startListener({port, second}, next).ok());
    EXPECT_EQ(hold.held(), 0u);
    EXPECT_TRUE(waitFor([&] { return next->received >= 10; }));

    // A listener for other hosts as well is bound afresh, on every interface.
    table.removeAndClose(StringForChannelHash(second));
    ASSERT_EQ(hold.held(), 1u);
    auto open = std::make_shared<CountingDelegate>();
    ASSERT_TRUE(table.startListener({port, first}, open).ok());
    EXPECT_EQ(hold.held(), 0u);
    EXPECT_TRUE(waitFor([&] { return open->received >= 10; }));
}

// A UDP socket on a free port that 127.0.0.1 reaches: a plain IPv4 one, or one as a loopback-only
// listener makes it (IPv6 taking IPv4 too, on every address of the loopback interface); -1 when
// none can be made.
int bindReachedFromLoopback(bool asListener) {
    if (!asListener) return bindLoopback(0);
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    static constexpr char kLoopback[] = "lo";
    sockaddr_storage any = wildcardSocketAddress(AF_INET6, 0);
    if (fd >= 0 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kLoopback, sizeof kLoopback - 1) == 0 &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), socketAddressLength(any)) == 0)
        return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Trials of one kind of socket: each held, flooded, then taken back while the flood goes on.
// Counts the trials whose taker heard something sent before its take (and notes the first).
void takeWhileFlooded(bool asListener, int trials, int& staleTrials, std::string& firstStale) {
    constexpr int kSenders = 2;
    TunnexDatagramPortHold hold(10s);  // nothing is let go during the test
    for (int trial = 0; trial < trials; ++trial) {
        const int fd = bindReachedFromLoopback(asListener);
        ASSERT_GE(fd, 0);
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        const uint16_t port = socketAddressPort(bound);
        hold.hold(fd);

        Flood flood(port, kSenders);
        ASSERT_TRUE(waitFor([&] {
            for (uint64_t sent : flood.sentSoFar())
                if (sent < 200) return false;
            return true;
        }));
        const std::vector<uint64_t> before = flood.sentSoFar();
        const int taken = hold.take(port);
        const std::vector<uint64_t> after = flood.sentSoFar();
        ASSERT_GE(taken, 0);

        // Read until every sender is heard from past the take.
        std::vector<bool> heardAfter(kSenders, false);
        int heardAfterCount = 0, stale = 0;
        std::optional<Heard> oldest;
        while (heardAfterCount < kSenders) {
            bool foreign = false;
            const std::optional<Heard> heard = nextFloodDatagram(taken, foreign);
            ASSERT_FALSE(foreign) << "trial " << trial << ": a datagram no sender sent";
            ASSERT_TRUE(heard) << "trial " << trial << ": the senders' datagrams after the take never came";
            ASSERT_LT(heard->sender, uint32_t(kSenders));
            if (heard->number <= before[heard->sender]) {
                ++stale;
                if (!oldest) oldest = heard;
            }
            if (heard->number > after[heard->sender] && !heardAfter[heard->sender]) {
                heardAfter[heard->sender] = true;
                ++heardAfterCount;
            }
        }
        ::close(taken);
        if (stale == 0) continue;
        if (staleTrials++ == 0)
            firstStale = "trial " + std::to_string(trial) + ": " + std::to_string(stale) +
                         " sent before the take, the first sender " + std::to_string(oldest->sender) + "'s number " +
                         std::to_string(oldest->number) + " (it had sent " + std::to_string(before[oldest->sender]) +
                         " at the take)";
    }
    EXPECT_EQ(hold.held(), 0u);
}

// A kept socket changes hands while its senders flood it: whatever they had sent before the take,
// queued however deep, is not the new listener's; what they send after it is.
TEST(DatagramPortHold, ATakenPortHoldsNothingSentBeforeTheTake) {
    constexpr int kTrials = 200;
    for (const bool asListener : {false, true}) {
        SCOPED_TRACE(asListener ? "a listener's dual-stack socket on lo" : "an IPv4 socket on 127.0.0.1");
        int staleTrials = 0;
        std::string firstStale;
        takeWhileFlooded(asListener, kTrials, staleTrials, firstStale);
        EXPECT_EQ(staleTrials, 0) << "of " << kTrials << " trials; " << firstStale;
    }
}

}  // namespace
}  // namespace kl
