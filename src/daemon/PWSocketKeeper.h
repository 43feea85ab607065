// PWSocketKeeper: keeps the sockets the daemon took from the processes that hold them (the served
// user's screen service's input socket, while a forward sends to it) and watches those processes.
// While a socket is kept it stays bound where it is, so no other socket can be bound where it
// would take the socket's datagrams (no program binds a port without SO_REUSEADDR on both sides,
// and the service sets none). A socket is let go only once every datagram already sent to it on
// this machine has been delivered (platform/LoopbackBacklog.h): a datagram still on its way when
// the port frees would otherwise go to whoever binds next.
//
// Threads: one thread of its own waits for the processes' ends (their pidfds), runs the ends'
// callbacks and lets sockets go; keep, release and stillHeldByProcess are for any thread, and
// hold the keeper's lock only around its map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ProcessSocket.h"

namespace kl {

class PWSocketKeeper {
public:
    using Id = uint64_t;

    PWSocketKeeper();
    // Stops the thread and lets every socket go at once (the daemon is ending, or the keeper's
    // owner with it: nothing sends any more).
    ~PWSocketKeeper();
    PWSocketKeeper(const PWSocketKeeper&) = delete;
    PWSocketKeeper& operator=(const PWSocketKeeper&) = delete;

    // Keeps socket and watches its process: once the process has ended, ended runs on the keeper's
    // thread and the socket is then let go as release does. 0 (nothing kept) when the process
    // cannot be watched.
    Id keep(HeldProcessSocket socket, std::function<void()> ended);
    // Lets the socket go once every datagram sent to it on this machine before the call has been
    // delivered; call it once the last send to it has returned. An id already let go is ignored.
    void release(Id id);
    // Whether the socket's process still holds it (false once it is let go).
    bool stillHeldByProcess(Id id);
    // Sockets kept, those waiting to be let go included.
    size_t kept();

private:
    struct Kept {
        HeldProcessSocket socket;
        std::function<void()> ended;
        bool releasing = false;
    };
    void run();
    void wake();
    // Lets go the sockets marked for release once the loopback backlogs are worked off; false
    // while some wait (tried again shortly).
    bool releaseMarked();

    int epoll_ = -1;
    int wake_ = -1;
    std::mutex mutex_;
    std::map<Id, Kept> kept_;  // guarded by mutex_
    Id nextId_ = 1;            // guarded by mutex_
    bool stopping_ = false;    // guarded by mutex_
    bool delayLogged_ = false;  // the keeper's thread only
    std::thread thread_;       // last: starts once the rest is ready
};

}  // namespace kl
