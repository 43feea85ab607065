// The kernel's socket tables as text: both address formats, owners, lines without an open socket
// (which are nobody's), and who holds a port where loopback connections land.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "platform/SocketTable.h"

namespace kl {
namespace {

TcpEndpoint endpoint(const char* text, uint16_t port) {
    sockaddr_storage storage{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
        storage.ss_family = AF_INET;
        reinterpret_cast<sockaddr_in&>(storage).sin_port = htons(port);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr), 1) << text;
        storage.ss_family = AF_INET6;
        reinterpret_cast<sockaddr_in6&>(storage).sin6_port = htons(port);
    }
    return *tcpEndpointFromAddress(storage);
}

// Written as the kernel writes them on a little-endian machine. Line 5 is a client that closed at
// once (the kernel prints uid 0 and no inode); line 6 a connection not yet accepted.
constexpr const char* kTcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1B59 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 101 1\n"
    "   1: 0100007F:D431 0100007F:1B59 01 00000000:00000000 00:00000000 00000000  1000        0 102 1\n"
    "   2: 0100007F:1B59 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 103 1\n"
    "   3: garbage\n"
    "   4: 0100007F:D432 0100007F:1B59 01 00000000:00000000 00:00000000 00000000  notanumber 0 104 1\n"
    "   5: 0100007F:D433 0100007F:1B59 05 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
    "   6: 0100007F:1B59 0100007F:D434 01 00000000:00000000 00:00000000 00000000  1000        0 0 1\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:1B59 01 00000000:00000000 "
    "00:00000000 00000000   65534        0 201 1\n";

TEST(SocketTable, FindsTheOpenSocketWhoseEndsMatchInBothFormats) {
    if (htonl(1) == 1) GTEST_SKIP() << "fixture written for a little-endian machine";
    struct Case {
        const char* table;
        TcpEndpoint local, remote;
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        {kTcp4, endpoint("127.0.0.1", 0xD431), endpoint("127.0.0.1", 7001), 1000},
        {kTcp4, endpoint("127.0.0.1", 7001), endpoint("127.0.0.1", 0xD431), 0},  // the service's own end
        {kTcp4, endpoint("127.0.0.1", 0xD431), endpoint("127.0.0.1", 7002), std::nullopt},
        {kTcp4, endpoint("127.0.0.1", 0xD432), endpoint("127.0.0.1", 7001), std::nullopt},  // bad uid
        {kTcp4, endpoint("127.0.0.1", 0xD433), endpoint("127.0.0.1", 7001), std::nullopt},  // closed: not root's
        {kTcp4, endpoint("127.0.0.1", 7001), endpoint("127.0.0.1", 0xD434), std::nullopt},  // not accepted
        {kTcp4, endpoint("::1", 0xD431), endpoint("::1", 7001), std::nullopt},              // other family
        {kTcp6, endpoint("::1", 50000), endpoint("::1", 7001), 65534},
        {"", endpoint("::1", 50000), endpoint("::1", 7001), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(findTcpSocketOwner(c.table, c.local, c.remote), c.owner) << c.local.port;
    const auto lines = parseSocketTable(kTcp4);
    ASSERT_EQ(lines.size(), 5u);  // not the garbage nor the bad uid
    EXPECT_EQ(lines[0].state, kTcpStateListen);
    EXPECT_FALSE(lines[3].owned());
}

TEST(SocketTable, PortHoldersAreTheSocketsWhereLoopbackConnectionsLand) {
    if (htonl(1) == 1) GTEST_SKIP() << "fixture written for a little-endian machine";
    auto line = [](const char* local, const char* state, uid_t uid, int inode) {
        return std::string("   0: ") + local + " 00000000:0000 " + state +
               " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + " 0 " + std::to_string(inode) + " 1\n";
    };
    const std::string title = "  sl  local_address rem_address   st ...\n";
    const std::string v6Title = title;
    struct Case {
        const char* what;
        std::string tables;
        std::set<uid_t> owners;
        bool unowned;
    };
    const Case cases[] = {
        {"127.0.0.1", title + line("0100007F:1B59", "0A", 1000, 5), {1000}, false},
        {"0.0.0.0", title + line("00000000:1B59", "0A", 65534, 5), {65534}, false},
        {"::1", v6Title + line("00000000000000000000000001000000:1B59", "0A", 1000, 5), {1000}, false},
        {"::", v6Title + line("00000000000000000000000000000000:1B59", "0A", 65534, 5), {65534}, false},
        {"both families", title + line("0100007F:1B59", "0A", 1000, 5) + v6Title +
                              line("00000000000000000000000001000000:1B59", "0A", 65534, 6),
         {1000, 65534}, false},
        {"127.0.0.2 takes no connection to 127.0.0.1", title + line("0200007F:1B59", "0A", 65534, 5), {}, false},
        {"another interface", title + line("0A00000A:1B59", "0A", 65534, 5), {}, false},
        {"another port", title + line("0100007F:1B5A", "0A", 65534, 5), {}, false},
        {"not listening", title + line("0100007F:1B59", "01", 65534, 5), {}, false},
        {"no open socket", title + line("0100007F:1B59", "0A", 0, 0), {}, true},
    };
    for (const auto& c : cases) {
        const PortHolders holders = loopbackPortHolders(parseSocketTable(c.tables), 7001, kTcpStateListen);
        EXPECT_EQ(holders.owners, c.owners) << c.what;
        EXPECT_EQ(holders.unowned, c.unowned) << c.what;
    }
    // Datagram sockets, whatever their state: a bound one shows 07.
    EXPECT_EQ(loopbackPortHolders(parseSocketTable(title + line("0100007F:1B5A", "07", 65534, 5)), 7002, std::nullopt).owners,
              std::set<uid_t>{65534});
}

// The kernel asked directly agrees with its tables: a listener of this process, a connection and
// its accepted end, and a client that closed before it was accepted (nobody's).
TEST(SocketTable, TheKernelsAnswersMatchItsTables) {
    int port = 0;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    auto listeners = tcpListeners();
    auto mine = std::find_if(listeners.begin(), listeners.end(), [&](const SocketTableLine& l) {
        return l.local.port == port && l.owned();
    });
    ASSERT_NE(mine, listeners.end());
    EXPECT_EQ(mine->uid, ::geteuid());
    EXPECT_EQ(mine->state, kTcpStateListen);
    EXPECT_EQ(loopbackPortHolders(listeners, uint16_t(port), kTcpStateListen).owners, std::set<uid_t>{::geteuid()});

    auto ends = [](int fd) {
        std::pair<sockaddr_storage, sockaddr_storage> e{};
        socklen_t l = sizeof e.first, r = sizeof e.second;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&e.first), &l);
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&e.second), &r);
        return e;
    };
    const int open = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(open, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto [closedLocal, closedRemote] = ends(closed);
    ::close(closed);
    const auto [openLocal, openRemote] = ends(open);
    // Not yet accepted: the service's end has no owner.
    auto waiting = tcpSocketByEnds(openRemote, openLocal);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->owned());
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    auto client = tcpSocketByEnds(openLocal, openRemote), service = tcpSocketByEnds(openRemote, openLocal);
    ASSERT_TRUE(client && service);
    EXPECT_TRUE(client->owned() && service->owned());
    EXPECT_EQ(client->uid, ::geteuid());
    EXPECT_EQ(findTcpSocketOwner(readTcpSocketTables(), client->local, client->remote), client->uid);
    auto gone = tcpSocketByEnds(closedLocal, closedRemote);
    EXPECT_TRUE(!gone || !gone->owned()) << "a closed client still has an owner";
    sockaddr_storage nowhere = openLocal;
    reinterpret_cast<sockaddr_in&>(nowhere).sin_port = 0;
    EXPECT_FALSE(tcpSocketByEnds(nowhere, openRemote));
    for (int fd : {accepted, open, listener}) ::close(fd);
}

}  // namespace
}  // namespace kl
