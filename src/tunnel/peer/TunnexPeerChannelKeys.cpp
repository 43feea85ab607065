// The keys TunnexPeer hands its data channels: each channel runs its own AES-128-CFB streams from
// them, outbound from this side's content key and IV, inbound from the remote's, and never calls
// back into the peer for its bytes.
#include "tunnel/channel/TunnexChannelCipher.h"
#include "tunnel/channel/TunnexEncryption.h"
#include "tunnel/peer/TunnexPeer.h"

namespace kl {

std::shared_ptr<const TunnexChannelKeys> TunnexPeer::channelKeys() {
    assertOnQueue("channelKeys");
    if (channelKeys_) return channelKeys_;
    auto encryption = getEncryptor();
    auto keys = TunnexChannelKeys::of(*encryption);
    // The agreed keys never change for the tunnel's life, so all its channels share one holder.
    if (keys->complete()) channelKeys_ = keys;
    return keys;
}

}  // namespace kl
