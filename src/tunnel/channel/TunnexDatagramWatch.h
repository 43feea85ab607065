// Tells the socket manager's loop that a datagram reached one of the tunnels' UDP sockets, without
// reading them: UDT's own receive thread reads them, and UDT's waits (select, epoll) look at their
// sockets every 10 ms however long they are given, so a loop that waits in them wakes 100 times a
// second. An idle loop waits here instead: each descriptor sits edge-triggered in an epoll set, so
// every arrival is one event whether or not UDT has read it yet, and an arrival before the wait
// is still reported by it. An eventfd in the same set lets other threads end a wait (ring()).
//
// Descriptors are counted: every UDT socket on a tunnel's UDP socket adds it once.
#pragma once

#include <chrono>
#include <map>
#include <mutex>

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

    enum class Woken { Datagram, Rung, TimedOut };
    // Waits for an arrival on any watched descriptor or a ring, at most timeout.
    Woken wait(std::chrono::milliseconds timeout);
    bool usable() const { return epoll_ >= 0 && bell_ >= 0; }

private:
    int epoll_ = -1;
    int bell_ = -1;
    std::mutex mutex_;
    std::map<int, int> watched_;  // descriptor to count; guarded by mutex_
};

}  // namespace kl
