// flushQueuedDatagrams: empties the receive queue of a bound UDP socket that changes hands, so its
// new owner hears nothing sent to the old one. A sender may go on sending meanwhile, and what it
// sends once the socket has changed hands is the new owner's: so the queue is not read until it
// is first seen empty (which a steady sender may never allow, and which eats the new owner's
// datagrams), but up to a mark. A datagram of our own with unguessable content goes to the socket
// at the call; the queue is first in, first out, so whatever was sent before the call is ahead of
// the mark, and what is behind it is left alone.
#pragma once

namespace kl {

// Reads and drops every datagram queued on descriptor (a bound UDP socket) before the call, however
// many, without waiting for any sender. Waits only, briefly, for its own mark, once everything
// ahead of it is read and the mark is known not to be dropped (a full queue drops it; then
// whatever was ahead of it has been read once the queue is seen empty).
void flushQueuedDatagrams(int descriptor);

}  // namespace kl
