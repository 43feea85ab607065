// TunnexDatagramPortHold: keeps the port of a closed loopback listener bound until this machine's
// programs have stopped sending to it. A listener for this machine's programs (a datagram forward
// marked loopback-only) relays what a local program sends; when its forward closes, that program
// may send once or twice more before it hears the forward is gone (a screen service judges the
// port's holder, then sends: the port can change hands between the two). Were the port let go at
// the close, any local user who binds it first would receive those datagrams. So the listener's
// socket stays bound here, whatever reaches it read and dropped, until nothing has arrived for the
// quiet time; a new listener on the same port takes the socket back instead of binding, emptied
// of what was sent to it before.
//
// Threads: one thread of its own (started with the first socket held) waits for datagrams and the
// quiet times and closes the quiet sockets; hold and take are for any thread, and the lock guards
// the table of sockets, held around each read so a socket taken back is never read here again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace kl {

class TunnexDatagramPortHold {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kQuietTime{2000};
    // More than this many held at once: the newest is closed at once (logged).
    static constexpr size_t kMostHeld = 256;

    // The process's hold (ports are the machine's, whichever tunnel bound them); never destroyed.
    static TunnexDatagramPortHold& shared();

    explicit TunnexDatagramPortHold(std::chrono::milliseconds quietTime = kQuietTime);
    // Closes every socket held and joins the thread.
    ~TunnexDatagramPortHold();
    TunnexDatagramPortHold(const TunnexDatagramPortHold&) = delete;
    TunnexDatagramPortHold& operator=(const TunnexDatagramPortHold&) = delete;

    // Takes over descriptor, a UDP socket bound to a port, until its quiet time has passed.
    void hold(int descriptor);
    // The socket held on port, now the caller's, its queue emptied of what was sent before the
    // call; -1 when none is.
    int take(uint16_t port);
    size_t held() const;

private:
    struct Held {
        int descriptor = -1;
        uint16_t port = 0;
        Clock::time_point lastHeard;
    };
    void run();
    // Reads and drops what waits on the socket of id (unless it was taken back meanwhile).
    void drain(uint64_t id);
    // Closes the sockets quiet for the quiet time; the time until the next one is, or -1.
    int closeQuiet();
    void forget(std::map<uint64_t, Held>::iterator held);  // under mutex_

    const std::chrono::milliseconds quietTime_;
    int epoll_ = -1;
    int wake_ = -1;
    mutable std::mutex mutex_;
    std::map<uint64_t, Held> held_;  // guarded by mutex_
    uint64_t nextId_ = 1;            // guarded by mutex_
    bool stopping_ = false;          // guarded by mutex_
    std::thread thread_;             // guarded by mutex_ until it starts; joined by the destructor
};

}  // namespace kl
