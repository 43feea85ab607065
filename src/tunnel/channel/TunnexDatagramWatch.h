// Lets the socket manager's loop sleep until UDT has something for it, on the tunnels' UDP sockets.
//
// UDT gives no event when a socket becomes readable: its waits (select, epoll) look every 10 ms.
// Nor can an arrival on the UDP socket stand in for one: UDT's receive thread sleeps on the same
// socket, and when it takes the datagram before the loop's wait looks, the kernel reports nothing.
// But UDT makes received data readable only as it acknowledges it, and it finds room for our
// sends only on an acknowledgement of the remote's, which it answers at once: either way UDT
// sends a datagram. So while send events are on, every datagram sent on a watched socket leaves a
// transmit timestamp on that socket's error queue, which UDT never reads: each one ends a wait,
// whoever reads the socket's datagrams. Turning them on and then looking at every socket leaves
// nothing unseen.
//
// UDT's receive thread, for its part, wakes every few milliseconds on each UDP socket (its
// receive time-out) to run UDT's timers, and nothing needs that while a tunnel is idle: its
// datagrams wake it anyway, and with nothing in flight UDT's timers only send keep-alives. So the watch can lengthen that thread's
// wait on the sockets (slowReceivers()) and restore it, with an empty datagram to each socket
// (which UDT takes for nothing received) so that the thread starts its next wait with UDT's own
// time-out at once.
//
// Each watched descriptor is duplicated: the duplicate keeps the socket (not its number) in the
// watch, so that a descriptor UDT closes and the system hands out again is never touched.
// Descriptors are counted: every UDT socket on a tunnel's UDP socket adds it once. An eventfd in
// the same set lets other threads end a wait (ring()).
#pragma once

#include <sys/time.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

namespace kl {

class TunnexDatagramWatch {
public:
    TunnexDatagramWatch();
    ~TunnexDatagramWatch();
    TunnexDatagramWatch(const TunnexDatagramWatch&) = delete;
    TunnexDatagramWatch& operator=(const TunnexDatagramWatch&) = delete;

    // False when the descriptor cannot be watched (then nothing about it is known here).
    bool add(int fd);
    void remove(int fd);
    // Ends a wait under way, or the next one.
    void ring();

    // Turns send events on or off on every watched socket, and on those added later. False when
    // the system refuses them on a socket: then no wait can rely on them.
    bool reportSends(bool on);

    // Lengthens UDT's receive wait on every watched socket to wait, or (nullopt) restores
    // UDT's own and wakes the receive threads. A socket removed meanwhile gets UDT's own back.
    void slowReceivers(std::optional<std::chrono::milliseconds> wait);
    bool receiversSlowed() const;
    // Sends an empty datagram to the UDP socket fd (open, watched or not), which ends the wait of
    // UDT's receive thread on it.
    void wakeReceiver(int fd);

    enum class Woken { Sent, Rung, TimedOut };
    struct Wake {
        Woken reason = Woken::TimedOut;
        int sends = 0;  // send events taken off the sockets' error queues
    };
    // Waits for a send event on a watched socket or a ring, at most timeout.
    Wake wait(std::chrono::milliseconds timeout);
    bool usable() const { return epoll_ >= 0 && bell_ >= 0; }

private:
    struct Watched {
        int duplicate = -1;
        int count = 0;
        timeval ownReceiveWait{};  // UDT's, as it set it on the socket
    };
    // Must hold mutex_.
    bool applySendReports(int duplicate, bool on);
    // The send events waiting on one socket, taken off its error queue; how many.
    static int drainSendEvents(int duplicate);
    // Must hold mutex_: an empty datagram to the socket, from the watch's own socket of its family.
    void nudge(int fd);

    int epoll_ = -1;
    int bell_ = -1;
    mutable std::mutex mutex_;
    std::map<int, Watched> watched_;  // caller's descriptor to its duplicate; guarded by mutex_
    bool sendsOn_ = false;            // guarded by mutex_
    bool sendsRefused_ = false;       // guarded by mutex_
    bool receiversSlowed_ = false;    // guarded by mutex_
    int nudgers_[2] = {-1, -1};       // IPv4 and IPv6 senders of nudges, made on first use; guarded by mutex_
};

}  // namespace kl
