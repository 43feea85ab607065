// TunnexDatagramForwardTable: the datagram forwards of one tunnel and their sockets. The socket of
// each forward by the key text of its hash, the destination of each sending side's forward (and
// the guard that judges each of its datagrams, TunnexDatagramGuard.h) under the same key, and the
// hashes of listening forwards that take datagrams from this machine only; the making of both
// kinds of socket and the last leg of a delivered datagram. Any thread; its own plain lock guards
// the maps and is held only around their reads and writes (sockets are made, closed and sent on,
// and guards asked and closed, outside it).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/KLNetSocket.h"
#include "platform/Value.h"
#include "tunnel/TunnexResult.h"
#include "tunnel/peer/TunnexDatagramPortHold.h"
#include "tunnel/peer/TunnexForwardPolicy.h"
#include "tunnel/protocol/TunnexMainChannelMessage.h"

namespace kl {

class TunnexDatagramForwardTable {
public:
    explicit TunnexDatagramForwardTable(TunnexDatagramPortHold& portHold = TunnexDatagramPortHold::shared())
        : portHold_(portHold) {}
    using Sockets = std::map<std::string, std::shared_ptr<KLNetSocket>>;
    // Where a sending side sends, and what judges each of its datagrams (none: a forward this node
    // asked for itself, or one its policy leaves unguarded).
    struct SendingSide {
        std::string host;
        uint16_t port = 0;
        std::shared_ptr<TunnexDatagramGuard> guard;
    };
    // The guard of a sending socket connected from `from` to `to`; nothing: refused.
    using GuardMaker =
        std::function<std::shared_ptr<TunnexDatagramGuard>(const sockaddr_storage& from, const sockaddr_storage& to)>;
    enum class Delivery { Sent, Dropped, Refused };

    // Enters a forward's socket (and, for a sending socket, where it sends) under key unless the
    // key is taken or the table has been closed.
    TunnexResult<void> enter(const std::string& key, const std::shared_ptr<KLNetSocket>& socket,
                             std::optional<SendingSide> sendingSide);
    // Forgets the forward under key (closing its guard); its socket, if any, is the caller's to
    // close (a loopback-only listener's port stays in the port hold). whenFound runs (under the table's lock) before the forward is gone, so whoever sees it
    // gone sees what that said (a log line) too.
    std::shared_ptr<KLNetSocket> remove(const std::string& key, const std::function<void()>& whenFound = {});
    void removeAndClose(const std::string& key);
    // Closes the sending side under key as no longer allowed (logged); false when it is gone already.
    bool refuse(const std::string& key);
    // Refuses every later entry, closes every guard and hands over all sockets (the tunnel's
    // teardown; the loopback-only listeners' ports stay in the port hold).
    Sockets close();
    static void closeSockets(const Sockets& sockets);

    // The listening side: a socket bound on the forward's port now (on the loopback interface
    // when the forward is marked loopback-only: the port hold's socket there if it keeps one),
    // entered, and listening for delegate; an error when the port cannot be bound or the entry is
    // refused.
    TunnexResult<void> startListener(const TunnexRemoteUDPForwardRequest& forward,
                                     std::weak_ptr<KLNetSocketDelegate> delegate);
    // The sending side in steps, so the lookup can run on the resolver's thread: the forward's
    // host resolved (nothing, logged, when it does not), then the socket toward it entered,
    // connected to the destination so that the kernel reports a port found closed at the next
    // send. guard: for a forward a remote asked for, what judges each of its datagrams (made once
    // the socket is connected; a refusal refuses the forward).
    static std::optional<sockaddr_storage> resolve(const TunnexForwardRequest& forward);
    TunnexResult<void> openSendingSide(const TunnexForwardRequest& forward, const sockaddr_storage& address,
                                       const GuardMaker& guard = {});
    // Sends a delivered (decrypted) datagram on to the destination of the forward of hash; one
    // with no such forward, or too large for one UDP datagram, is dropped and logged. A guarded
    // forward's datagram is judged and sent by its guard: Refused, the datagram is dropped and the
    // forward removed and closed, for the caller to tell the remote. A send that fails (the answer
    // to an earlier datagram that found the port closed) is made once more.
    Delivery deliver(uint32_t hash, const Bytes& payload);

    void markLoopbackOnly(uint32_t hash);
    bool loopbackOnly(uint32_t hash) const;
    size_t size() const;

private:
    struct Destination {
        std::shared_ptr<KLNetSocket> socket;
        SendingSide side;
    };
    // The sending side's socket and destination under key; empty unless both are entered.
    std::optional<Destination> destination(const std::string& key) const;
    // Has the port hold keep the port of socket, the listener of a loopback-only forward.
    void keepPortOf(const std::shared_ptr<KLNetSocket>& socket);

    TunnexDatagramPortHold& portHold_;

    mutable std::mutex mutex_;
    Sockets sockets_;                                  // guarded by mutex_
    std::map<std::string, SendingSide> sendingSides_;  // guarded by mutex_
    std::set<uint32_t> loopbackOnly_;                  // guarded by mutex_
    bool closed_ = false;                              // guarded by mutex_
};

}  // namespace kl
