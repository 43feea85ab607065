// TunnexPeer's object side: creation and destruction, properties, the encryption model, connection
// time-outs, the outcomes the rendezvous exchange reports and the debugging description.
#include "tunnel/peer/TunnexPeer.h"

#include <cryptopp/integer.h>

#include <sstream>

#include "foundation/KLTLogging.h"
#include "tunnel/channel/TunnexEncryption.h"
#include "tunnel/channel/TunnexSocket.h"
#include "tunnel/peer/TunnexContext.h"
#include "tunnel/peer/TunnexPeerManagerLink.h"
#include "tunnel/peer/TunnexRemotePeer.h"
#include "tunnel/TunnexUtilities.h"

namespace kl {

std::shared_ptr<TunnexPeer> TunnexPeer::initUsingEncryption(std::shared_ptr<TunnexContext> context,
                                                            bool wantEncryption, uint64_t assignedId,
                                                            TunnexClock clock) {
    KLAssert(context != nullptr, "a peer is made for a context");
    initialize();
    return std::make_shared<TunnexPeer>(Private{}, wantEncryption, assignedId, std::move(clock), std::move(context));
}

TunnexPeer::TunnexPeer(Private, bool wantEncryption, uint64_t assignedId, TunnexClock clock,
                       std::shared_ptr<TunnexContext> context)
    : wantEncryption_(wantEncryption),
      clock_(std::move(clock)),
      context_(std::move(context)),
      queue_(std::make_unique<SerialQueue>("tunnex-peer")) {
    state_.assignedId = assignedId;
    state_.privateKey.reserve(16);
    state_.connectionInitiationDate = clock_();
    publish();
}

TunnexPeer::~TunnexPeer() {
    // A registered peer is held by its context, so one being destroyed holds no registration.
    // Nothing else reaches a peer that is being destroyed: its state is this thread's now.
    pingTimers_.cancelAll();
    std::shared_ptr<KLNetSocket> socket = std::move(state_.handoffSocket);
    // A main channel left open would stay in the socket manager's table with no one to read it.
    if (auto channel = std::move(state_.mainChannel)) channel->close();
    if (socket) socket->close();
    encryptModel_.reset();
}

// --- the peer's own queue ---

void TunnexPeer::postToQueue(PeerTask task) {
    queue_->async([weak = weak_from_this(), task = std::move(task)] {
        if (auto self = weak.lock()) task(self);
    });
}

CancelHandle TunnexPeer::postToQueueAfter(Duration delay, PeerTask task) {
    return queue_->after(delay, [weak = weak_from_this(), task = std::move(task)] {
        if (auto self = weak.lock()) task(self);
    });
}

bool TunnexPeer::postedFromElsewhere(PeerTask task) {
    if (onQueue()) return false;
    // The caller held the peer when it asked: what it asked for is done even when its hold was the
    // last (a goodbye sent just before the manager lets the peer go).
    queue_->async([self = shared_from_this(), task = std::move(task)] { task(self); });
    return true;
}

void TunnexPeer::assertOnQueue(const char* where) const {
    KLAssert(onQueue(), "%s runs off its peer's queue", where);
}

// --- the state and its snapshot ---

void TunnexPeer::change(std::function<void(State&)> change) {
    if (onQueue()) {
        change(state_);
        publish();
        return;
    }
    postedFromElsewhere([change = std::move(change)](const std::shared_ptr<TunnexPeer>& peer) {
        change(peer->state_);
        peer->publish();
    });
}

std::shared_ptr<const TunnexPeer::State> TunnexPeer::snapshot() const {
    std::lock_guard lock(snapshotMutex_);
    return snapshot_;
}

void TunnexPeer::publish() {
    auto copy = std::make_shared<const State>(state_);
    std::shared_ptr<const State> previous;
    {
        std::lock_guard lock(snapshotMutex_);
        previous = std::exchange(snapshot_, std::move(copy));
    }
    // The previous snapshot goes here, outside the lock: it may hold the last reference to a socket.
}

std::shared_ptr<TunnexRemotePeer> TunnexPeer::attemptRemote() const {
    auto of = [](const State& state) { return state.stunPeer ? state.stunPeer : state.requestedRemote; };
    return onQueue() ? of(state_) : of(*snapshot());
}

std::shared_ptr<TunnexForwardManagerLink> TunnexPeer::forwardManager() const {
    if (auto manager = read(&State::forwardManager).lock()) return manager;
    // The manager of the peer's own context, never another node's.
    auto manager = context_->manager();
    return manager ? manager->forwardLink() : nullptr;
}

// --- encryption model and time-outs ---

std::shared_ptr<TunnexEncryption> TunnexPeer::getEncryptor() {
    assertOnQueue("getEncryptor");
    if (!encryptModel_) {
        encryptModel_ = std::make_shared<TunnexEncryption>();
        encryptModel_->initialize();
    }
    return encryptModel_;
}

void TunnexPeer::tunnexConnectionTimeOut() {
    // The outcome runs with the rest of the connection's steps, on the queue.
    postToQueue([](const std::shared_ptr<TunnexPeer>& peer) { peer->failedToConnectWithRemotePeer(peer->stunPeer()); });
}

void TunnexPeer::markStartForConnectionTimeout() { setConnectionInitiationDate(clock_()); }

bool TunnexPeer::shouldTimeoutPeer() const {
    const double now = clock_().secondsSince1970;
    auto overdue = [now](const State& state) {
        return !state.connectionComplete &&
               now - state.connectionInitiationDate.secondsSince1970 > kConnectionTimeoutSeconds;
    };
    return onQueue() ? overdue(state_) : overdue(*snapshot());
}

bool TunnexPeer::shouldAbandonPeer() const { return connectionComplete() && !isConnected(); }

bool TunnexPeer::isConnected() const {
    auto connected = [](const State& state) {
        return state.connectionStatus == TunnexTunnelConnected && state.stunPeer && state.mainChannel;
    };
    return onQueue() ? connected(state_) : connected(*snapshot());
}

// --- hole-punch state ---

bool TunnexPeer::noteConnectionAttempt(const std::string& senderText, std::shared_ptr<KLNetSocket> socket,
                                       bool refuseDuplicate) {
    assertOnQueue("noteConnectionAttempt");
    if (refuseDuplicate && state_.connectionAttempts.count(senderText)) return false;
    state_.connectionAttempts[senderText] = std::move(socket);
    publish();
    return true;
}

bool TunnexPeer::beginConnectionCompletion() {
    assertOnQueue("beginConnectionCompletion");
    return !std::exchange(connectionCompletionInitiated_, true);
}

// --- description ---

namespace {

// One big unsigned number, most significant byte first, in lower-case hexadecimal with an h.
std::string bigNumberText(const CryptoPP::SecByteBlock& block) {
    CryptoPP::Integer value(block.data(), block.size());
    std::ostringstream text;
    text << std::hex << std::nouppercase << value;
    return text.str();
}

}  // namespace

std::string TunnexPeer::description() {
    std::string text = std::string("Contacted Server: ") + (contactedServer() ? "YES" : "NO") + "\n";
    auto model = getEncryptor();
    if (model->encryptionReady()) return text + "Encryption Ready: YES\n";
    auto publicKey = model->getDHPublicKey();
    text += publicKey.empty() ? "DH Public Key: None\n" : "DH Public Key: " + bigNumberText(publicKey) + "\n";
    text += model->hasRemotePublicKey() ? "Remote Public Key: " + bigNumberText(model->getOtherPublicKey()) + "\n"
                                        : "Remote Public Key: None\n";
    text += model->hasKeyEncryptionKey() ? "Key Encryption Key: YES\n" : "Key Encryption Key: None\n";
    text += model->hasLocalCEK() ? "Local Encryption Key: YES\n" : "Local Encryption Key: None\n";
    text += model->hasRemoteCEK() ? "Remote Encryption Key: YES\n" : "Remote Encryption Key: None\n";
    text += "Local IV: YES\nLocal IV: " + bigNumberText(model->getLocalIV()) + "\n";
    text += model->hasRemoteIV() ? "Remote IV: YES\nRemote IV: " + bigNumberText(model->getRemoteIV()) + "\n"
                                 : "Remote IV: None\n";
    return text;
}

}  // namespace kl
