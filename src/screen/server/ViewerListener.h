// ViewerListener: accepts viewer connections on the service's port, on loopback only (127.0.0.1
// and ::1, both held, so no other program can take either): viewers arrive through the tunnel,
// whose end connects to loopback, so nothing on the network can reach the screen directly. A
// connection from a local program of the session's user is admitted at once; one of root's only
// when the daemon vouches that it is its tunnel's end (TunnelEndVouchers.h); any other, and one
// whose owner cannot be read (its program closed it at once), is closed at once.
//
// The daemon writes its voucher right after it has seen this service accept the connection, so a
// root connection waits for it; it waits beside the accept loop, never in it: at most
// kMaxPendingAdmissions wait at a time, each until its own deadline (or until its peer hangs up),
// while the loop goes on accepting. A root connection beyond the bound is refused.
//
// Accepted connections are handed over as KLNetSocket client sockets on the listener's own
// thread; the receiver hops to its own thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/KLNetSocket.h"
#include "foundation/PerUserLogThrottle.h"

namespace kl {

class ViewerListener {
public:
    using AcceptHandler = std::function<void(std::shared_ptr<KLNetSocket>)>;
    // Whether the daemon vouches, now, that a root-owned peer at this address is its tunnel end
    // (asked again while the connection waits).
    using RootPeerCheck = std::function<bool(const sockaddr_storage& peer)>;

    static constexpr size_t kMaxPendingAdmissions = 8;
    static constexpr std::chrono::milliseconds kVoucherPatience{2000};

    // rootPeer: default, the daemon's vouchers at their usual place.
    ViewerListener(uid_t sessionUser, AcceptHandler handler, RootPeerCheck rootPeer = {},
                   std::chrono::milliseconds patience = kVoucherPatience);
    ~ViewerListener();  // stops and joins the accept thread before closing the sockets
    ViewerListener(const ViewerListener&) = delete;
    ViewerListener& operator=(const ViewerListener&) = delete;

    // Binds both loopback addresses on port (0: one free port for both) and starts accepting.
    // false when either cannot be bound (a machine without IPv6 has no ::1 to hold).
    bool start(uint16_t port);
    uint16_t port() const { return port_; }
    // Whether ::1 is held too (false only on a machine without IPv6).
    bool holdsIPv6() const { return listeners_[1] >= 0; }

private:
    // A root connection waiting for the daemon's voucher.
    struct Pending {
        int fd;
        sockaddr_storage peer;
        std::chrono::steady_clock::time_point deadline;
    };

    void run();
    void acceptFrom(int listener);
    // Admits, refuses or holds a freshly accepted connection.
    void judge(int fd);
    // Whether a waiting connection is settled: admitted once its voucher came, refused once its
    // time ran out or its peer left (hungUp).
    bool settlePending(const Pending& pending, bool hungUp);
    void admit(int fd);
    void refuse(int fd, std::optional<uid_t> owner, const char* why);

    uid_t sessionUser_;
    AcceptHandler handler_;
    RootPeerCheck rootPeer_;
    std::chrono::milliseconds patience_;
    int listeners_[2] = {-1, -1};  // IPv4, IPv6
    int wake_ = -1;
    uint16_t port_ = 0;
    std::vector<Pending> pending_;  // the accept thread's
    PerUserLogThrottle refusals_;
    std::thread thread_;
};

}  // namespace kl
