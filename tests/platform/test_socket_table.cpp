// Who owns a socket, asked of the kernel: the TCP lookups by a connection's ends, and the TCP
// listener and UDP lookups that must pick the socket the kernel's receive path hands a connection
// or a datagram to, in every shape a local user could bind; none of them reads the kernel's whole
// tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/SocketTable.h"
#include "support/SocketAsUser.h"
#include "support/WithoutSocketTables.h"

namespace kl {
namespace {

sockaddr_storage address(const char* text, uint16_t port) {
    sockaddr_storage storage{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
        storage.ss_family = AF_INET;
        reinterpret_cast<sockaddr_in&>(storage).sin_port = htons(port);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr), 1) << text;
        storage.ss_family = AF_INET6;
        reinterpret_cast<sockaddr_in6&>(storage).sin6_port = htons(port);
    }
    return storage;
}

// The TCP lookups by a connection's ends: a connection and its accepted end, and a client that
// closed before it was accepted (nobody's).
TEST(SocketTable, TcpLookupsFindConnectionsByTheirEnds) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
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
    auto gone = tcpSocketByEnds(closedLocal, closedRemote);
    EXPECT_TRUE(!gone || !gone->owned()) << "a closed client still has an owner";
    sockaddr_storage nowhere = openLocal;
    reinterpret_cast<sockaddr_in&>(nowhere).sin_port = 0;
    EXPECT_FALSE(tcpSocketByEnds(nowhere, openRemote));
    for (int fd : {accepted, open, listener}) ::close(fd);
}

// A UDP socket of a case: where it is bound, and how.
struct Bound {
    const char* address;
    bool v6only = false;
    bool reuse = false;            // SO_REUSEADDR: two sockets may share a port only when both set it
    bool loopbackDevice = false;   // SO_BINDTODEVICE "lo", which any user may set
    bool connectedToSender = false;
    bool connectedElsewhere = false;
    uid_t owner = ::geteuid();     // the user who made it
};

int familyOf(const char* text) { return std::string(text).find(':') != std::string::npos ? AF_INET6 : AF_INET; }

// A port free on every address of both families for sockets of type.
uint16_t freePort(int type) {
    const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    sockaddr_storage any = address("::", 0);
    socklen_t length = sizeof any;
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in6));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
    ::close(fd);
    return ntohs(reinterpret_cast<sockaddr_in6&>(any).sin6_port);
}

socklen_t lengthOf(const sockaddr_storage& a) { return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

uint64_t inodeOf(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    return info.st_ino;
}

// The lookup names the socket the kernel then delivers a datagram to, for every way a local user
// may bind: the address, a wildcard of either family, the IPv4-mapped form, a socket connected to
// the sender or elsewhere, one bound to the loopback device (which a lookup naming no interface
// would not see), another user's. Each case sends the datagram and checks where it landed.
TEST(SocketTable, AUdpLookupNamesTheSocketADatagramReaches) {
    struct Case {
        const char* what;
        const char* sender;
        const char* destination;
        std::vector<Bound> sockets;
        int receiver;  // index into sockets; -1: none
    };
    const uid_t other = 65534;
    const Case cases[] = {
        {"bound to the address", "127.0.0.1", "127.0.0.1", {{"127.0.0.1"}}, 0},
        {"the IPv4 wildcard", "127.0.0.1", "127.0.0.1", {{"0.0.0.0"}}, 0},
        {"the dual-stack IPv6 wildcard", "127.0.0.1", "127.0.0.1", {{"::"}}, 0},
        {"an IPv6-only wildcard takes no IPv4 datagram", "127.0.0.1", "127.0.0.1", {{"::", true}}, -1},
        {"the address before the wildcard", "127.0.0.1", "127.0.0.1",
         {{"0.0.0.0", false, true}, {"127.0.0.1", false, true}}, 1},
        {"connected to the sender before unconnected", "127.0.0.1", "127.0.0.1",
         {{"127.0.0.1", false, true}, {"127.0.0.1", false, true, false, true}}, 1},
        {"connected elsewhere takes nothing", "127.0.0.1", "127.0.0.1", {{"127.0.0.1", false, false, false, false, true}}, -1},
        {"bound to the loopback device", "127.0.0.1", "127.0.0.1", {{"127.0.0.1", false, false, true}}, 0},
        {"the loopback device before no device", "127.0.0.1", "127.0.0.1",
         {{"127.0.0.1", false, true}, {"127.0.0.1", false, true, true}}, 1},
        {"another loopback address", "127.0.0.1", "127.0.0.1", {{"127.0.0.2"}}, -1},
        {"another user's", "127.0.0.1", "127.0.0.1", {{"127.0.0.1", false, false, false, false, false, other}}, 0},
        {"nothing bound", "127.0.0.1", "127.0.0.1", {}, -1},
        {"IPv6 bound to the address", "::1", "::1", {{"::1"}}, 0},
        {"IPv6 wildcard", "::1", "::1", {{"::"}}, 0},
        {"an IPv4 socket takes no IPv6 datagram", "::1", "::1", {{"127.0.0.1"}}, -1},
        {"IPv4-mapped ends", "::ffff:127.0.0.1", "::ffff:127.0.0.1", {{"127.0.0.1"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool needsRoot = std::any_of(c.sockets.begin(), c.sockets.end(),
                                           [](const Bound& b) { return b.owner != ::geteuid(); });
        if (needsRoot && ::geteuid() != 0) continue;  // made as another user: root only
        const uint16_t port = freePort(SOCK_DGRAM);
        const int sender = ::socket(familyOf(c.sender), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage from = address(c.sender, 0);
        socklen_t length = sizeof from;
        ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&from), lengthOf(from)), 0);
        ::getsockname(sender, reinterpret_cast<sockaddr*>(&from), &length);
        std::vector<int> fds;
        for (const Bound& b : c.sockets) {
            const int fd = test::socketAsUser(familyOf(b.address), SOCK_DGRAM, b.owner);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            const int on = 1;
            if (b.v6only) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            if (b.reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (b.loopbackDevice) {
                ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
            }
            sockaddr_storage at = address(b.address, port);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), lengthOf(at)), 0) << b.address;
            sockaddr_storage peer = b.connectedToSender ? from : address(familyOf(b.address) == AF_INET6 ? "::1" : "127.0.0.1", 9);
            if (b.connectedToSender || b.connectedElsewhere) {
                ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), lengthOf(peer)), 0);
            }
        }
        const sockaddr_storage to = address(c.destination, port);
        const SocketLookup lookup = udpSocketReceiving(from, to);

        const char byte = 'x';
        ::sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), lengthOf(to));
        int reached = -1;
        for (size_t i = 0; i < fds.size(); ++i) {
            pollfd ready{fds[i], POLLIN, 0};
            if (::poll(&ready, 1, c.receiver == int(i) ? 5000 : 0) > 0) reached = int(i);
        }
        EXPECT_EQ(reached, c.receiver) << "the kernel delivered elsewhere than the case says";
        if (c.receiver < 0) {
            EXPECT_EQ(lookup.answer, SocketLookup::Answer::NoSuchSocket);
        } else {
            ASSERT_TRUE(lookup.found());
            EXPECT_EQ(lookup.socket.inode, inodeOf(fds[size_t(c.receiver)]));
            EXPECT_EQ(lookup.socket.uid, c.sockets[size_t(c.receiver)].owner);
            EXPECT_EQ(lookup.socket.local.port, port);
        }
        for (int fd : fds) ::close(fd);
        ::close(sender);
    }
}

// A TCP socket of a case: where it is bound, and how.
struct Listening {
    const char* address;
    bool v6only = false;
    bool loopbackDevice = false;  // SO_BINDTODEVICE "lo", which any user may set
    bool listens = true;          // else only bound
    uid_t owner = ::geteuid();
};

// The listener lookup names the socket that then takes a connection made on this machine, for
// every way a local user may listen: the address, a wildcard of either family, the IPv4-mapped
// form, the loopback device (which a lookup naming no interface would not see), another user's;
// a socket bound but not listening, another address's listener and the listener's own
// connections are not it. Each case connects and checks which listener has it.
TEST(SocketTable, ATcpListenerLookupNamesTheListenerAConnectionReaches) {
    struct Case {
        const char* what;
        const char* destination;
        std::vector<Listening> sockets;
        int receiver;  // index into sockets; -1: none
        bool connectionOpen = false;  // a connection to the receiver, accepted, is open while asked
    };
    const uid_t other = 65534;
    const Case cases[] = {
        {"bound to the address", "127.0.0.1", {{"127.0.0.1"}}, 0},
        {"the IPv4 wildcard", "127.0.0.1", {{"0.0.0.0"}}, 0},
        {"the dual-stack IPv6 wildcard", "127.0.0.1", {{"::"}}, 0},
        {"an IPv6-only wildcard takes no IPv4 connection", "127.0.0.1", {{"::", true}}, -1},
        {"the IPv4-mapped address", "127.0.0.1", {{"::ffff:127.0.0.1"}}, 0},
        {"the IPv4 address beside another user's IPv6-only wildcard", "127.0.0.1",
         {{"::", true, false, true, other}, {"127.0.0.1"}}, 1},
        {"::1 beside another user's IPv4 wildcard", "::1", {{"0.0.0.0", false, false, true, other}, {"::1"}}, 1},
        {"bound to the loopback device", "127.0.0.1", {{"127.0.0.1", false, true}}, 0},
        {"another loopback address", "127.0.0.1", {{"127.0.0.2"}}, -1},
        {"bound, not listening", "127.0.0.1", {{"127.0.0.1", false, false, false}}, -1},
        {"another user's", "127.0.0.1", {{"127.0.0.1", false, false, true, other}}, 0},
        {"nothing bound", "127.0.0.1", {}, -1},
        {"IPv6 bound to the address", "::1", {{"::1"}}, 0},
        {"an IPv4 socket takes no IPv6 connection", "::1", {{"0.0.0.0"}}, -1},
        {"the listener, not its connection", "127.0.0.1", {{"127.0.0.1"}}, 0, true},
        {"IPv4-mapped destination", "::ffff:127.0.0.1", {{"127.0.0.1"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool needsRoot = std::any_of(c.sockets.begin(), c.sockets.end(),
                                           [](const Listening& l) { return l.owner != ::geteuid(); });
        if (needsRoot && ::geteuid() != 0) continue;  // made as another user: root only
        const uint16_t port = freePort(SOCK_STREAM);
        std::vector<int> fds;
        for (const Listening& l : c.sockets) {
            const int fd = test::socketAsUser(familyOf(l.address), SOCK_STREAM, l.owner);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            const int on = 1;
            if (l.v6only) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            if (l.loopbackDevice) {
                ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
            }
            sockaddr_storage at = address(l.address, port);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), lengthOf(at)), 0) << l.address;
            if (l.listens) {
                ASSERT_EQ(::listen(fd, 4), 0);
            }
        }
        const sockaddr_storage to = address(c.destination, port);
        std::vector<int> connections;
        if (c.connectionOpen) {
            const int client = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), lengthOf(to)), 0);
            connections = {client, ::accept(fds[size_t(c.receiver)], nullptr, nullptr)};
        }
        const SocketLookup lookup = tcpListenerReached(to);

        const int client = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&to), lengthOf(to)) == 0;
        int reached = -1;
        for (size_t i = 0; connected && i < fds.size(); ++i) {
            pollfd ready{fds[i], POLLIN, 0};
            if (c.sockets[i].listens && ::poll(&ready, 1, c.receiver == int(i) ? 5000 : 0) > 0) reached = int(i);
        }
        EXPECT_EQ(reached, c.receiver) << "the kernel connected elsewhere than the case says";
        if (c.receiver < 0) {
            EXPECT_EQ(lookup.answer, SocketLookup::Answer::NoSuchSocket);
        } else {
            ASSERT_TRUE(lookup.found());
            EXPECT_EQ(lookup.socket.inode, inodeOf(fds[size_t(c.receiver)]));
            EXPECT_EQ(lookup.socket.uid, c.sockets[size_t(c.receiver)].owner);
            EXPECT_EQ(lookup.socket.state, kTcpStateListen);
            EXPECT_EQ(lookup.socket.local.port, port);
        }
        ::close(client);
        for (int fd : connections) ::close(fd);
        for (int fd : fds) ::close(fd);
    }
}

// The lookups of the test below, of sockets of 127.0.0.1 at the ports given: a datagram socket,
// a connection's client end and the listener it reached. Their inodes (0: not found).
KL_CHILD_ROLE(LookUpWithoutTables) {
    const auto at = [&](size_t which) { return address("127.0.0.1", uint16_t(std::stoul(arguments.at(which)))); };
    return test::answerWithoutSocketTables([&] {
        const SocketLookup datagram = udpSocketReceiving(address("127.0.0.1", 9), at(0));
        const auto connection = tcpSocketByEnds(at(1), at(2));
        const SocketLookup listened = tcpListenerReached(at(2));
        return std::to_string(datagram.found() ? datagram.socket.inode : 0) + " " +
               std::to_string(connection ? connection->inode : 0) + " " +
               std::to_string(listened.found() ? listened.socket.inode : 0);
    });
}

// No lookup reads the kernel's whole tables: with them hidden (opening one waits for ever), each
// still answers, at once.
TEST(SocketTable, LookupsDoNotReadTheKernelsTables) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding the tables needs a mount namespace: root";
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage bound = address("127.0.0.1", 0);
    socklen_t length = sizeof bound;
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&bound), sizeof(sockaddr_in)), 0);
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &length);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage listening = address("127.0.0.1", 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&listening), sizeof(sockaddr_in)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    length = sizeof listening;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&listening), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&listening), sizeof(sockaddr_in)), 0);
    sockaddr_storage clientEnd{};
    length = sizeof clientEnd;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&clientEnd), &length);

    auto port = [](const sockaddr_storage& at) {
        return std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(at).sin_port));
    };
    const auto probe =
        test::probeWithoutSocketTables("LookUpWithoutTables", {port(bound), port(clientEnd), port(listening)});
    ASSERT_TRUE(probe.setUp) << "cannot hide the tables here";
    ASSERT_TRUE(probe.answer) << "a lookup waited on a hidden table";
    std::istringstream answer(*probe.answer);
    uint64_t datagramInode = 0, connectionInode = 0, listenerInode = 0;
    answer >> datagramInode >> connectionInode >> listenerInode;
    EXPECT_EQ(datagramInode, inodeOf(udp));
    EXPECT_EQ(connectionInode, inodeOf(client));
    EXPECT_EQ(listenerInode, inodeOf(listener));
    for (int fd : {client, listener, udp}) ::close(fd);
}

}  // namespace
}  // namespace kl
