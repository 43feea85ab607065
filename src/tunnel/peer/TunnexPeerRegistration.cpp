// TunnexPeer's start-up of the tunnel library and one peer's part in its context's registration
// with the rendezvous server (the registration itself: TunnexContextRegistration.cpp).
#include "foundation/KLTLogging.h"
#include "tunnel/channel/UdtStartup.h"
#include "tunnel/peer/TunnexContext.h"
#include "tunnel/peer/TunnexHolePunch.h"
#include "tunnel/peer/TunnexPeer.h"
#include "tunnel/protocol/TunnexChannelHash.h"
#include "tunnel/sockcore/Network.h"
#include "tunnel/sockcore/OSXSel.h"

namespace kl {
namespace {

// Process-wide, whatever the number of contexts: UDT, the socket core and the descriptor limit.
void startTunnelLibrary() {
    seedChannelHashSource();
    KLLog(kKLTLoggingLevelDebug, "TunnexPeer - starting UDT");
    if (!udtStartup()) KLLog(kKLTLoggingLevelError, "TunnexPeer - UDT start-up failed");
    KLLog(kKLTLoggingLevelDebug, "TunnexPeer - starting socket core");
    osxsel_init();
    sk_init();
    // A punch attempt holds two descriptors per round until it ends.
    TunnexHolePunch::raiseDescriptorLimit();
}

}  // namespace

void TunnexPeer::initialize() {
    static const bool started = [] {
        startTunnelLibrary();
        return true;
    }();
    (void)started;
}

void TunnexPeer::inheritRegistrationFrom(const TunnexPeer& oldPeer) {
    // What the old peer's queue last published: its own state may be moving meanwhile.
    auto inherited = oldPeer.onQueue() ? std::make_shared<const State>(oldPeer.state_) : oldPeer.snapshot();
    // Set at once, not posted: the successor is not shared yet, and a second recycle that follows at
    // once reads its snapshot; posted, that snapshot could still lack the key, and every successor
    // after it would sign its pings with none.
    state_.privateKey = inherited->privateKey;
    state_.inviteDelegate = inherited->inviteDelegate;
    state_.forwardManager = inherited->forwardManager;
    // The machine's public address outlives the socket: an invitation that reaches the new
    // registration before its first pong (lost, or not back yet) is answered, not refused.
    state_.extAddress = inherited->extAddress;
    publish();
}

bool TunnexPeer::registerWithServerAtAddress(const std::string& host, double timeout, uint64_t assignedId) {
    (void)timeout;  // not used
    KLLog(kKLTLoggingLevelDebug, "registerWithServerAtAddress %s using id %llu", host.c_str(),
          (unsigned long long)assignedId);
    change([assignedId, host](State& state) {
        state.assignedId = assignedId;
        state.contactedServer = false;
        state.serverHost = host;
    });
    context_->replyNonces().reset();
    context_->setAssignedId(assignedId);
    context_->setServerHost(host);
    return context_->registerPeer(shared_from_this());
}

void TunnexPeer::resetPingSocket() { context_->registerPeer(shared_from_this()); }

bool TunnexPeer::cancelRegistrationWithServer(bool) {
    if (context_->registeredPeer().get() == this) context_->setRegisteredPeer(nullptr);
    set(&State::contactedServer, false);
    return true;
}

}  // namespace kl
