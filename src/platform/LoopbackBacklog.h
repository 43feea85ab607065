// LoopbackBacklog: whether every datagram already sent on this machine's loopback has reached the
// socket it goes to. A send to a loopback address does not deliver the datagram: it queues it on
// the receive backlog of the CPU the sender ran on, and the kernel picks the receiving socket only
// when that backlog is worked off, usually within the send but later when the CPU is busy (its
// backlog then waits for the CPU's softirq thread). Each CPU works its backlog off in order, so once
// a marker sent from every CPU after some datagrams has come back, those datagrams have all been
// through the receive path: their sockets are chosen, whatever is bound after.
//
// The markers go from a socket of this process to another, pinned in turn to each CPU the calling
// thread may run on (the datagrams that matter were sent by threads of this process); the CPU that
// received each is read back (SO_INCOMING_CPU). Packet steering on the loopback device (RPS, set
// by root) sends a marker to another CPU's backlog; a CPU not yet seen is then tried again with
// other ports, and the answer is false when it never shows.
#pragma once

#include <chrono>

namespace kl {

// Whether each CPU this thread may run on has worked its receive backlog off up to a marker sent
// after the call began; false when a marker did not come back within patience (each marker's:
// on a busy machine the thread may wait for each CPU in turn) or never from its CPU. Blocks the
// calling thread, pinning it to each CPU in turn: never call it on a thread that must stay quick.
bool loopbackBacklogsWorkedOff(std::chrono::milliseconds patience);

}  // namespace kl
