#include "tunnel/channel/TunnexChannelCipher.h"

#include "foundation/KLTLogging.h"
#include "tunnel/channel/TunnexEncryption.h"

namespace kl {

namespace {

bool usable(const CryptoPP::SecByteBlock& key, const CryptoPP::SecByteBlock& iv) {
    return key.size() == TunnexEncryption::kKeyLength && iv.size() == TunnexAesCfb::kBlock;
}

}  // namespace

std::shared_ptr<const TunnexChannelKeys> TunnexChannelKeys::of(const TunnexEncryption& encryption) {
    auto keys = std::make_shared<TunnexChannelKeys>();
    keys->outboundKey = encryption.getLocalCEK();
    keys->outboundIV = encryption.getLocalIV();
    keys->inboundKey = encryption.getRemoteCEK();
    keys->inboundIV = encryption.getRemoteIV();
    return keys;
}

bool TunnexChannelKeys::complete() const { return usable(outboundKey, outboundIV) && usable(inboundKey, inboundIV); }

TunnexResult<void> TunnexChannelStream::start(const std::shared_ptr<const TunnexChannelKeys>& keys) {
    const bool encrypt = direction_ == TunnexAesCfb::Direction::Encrypt;
    if (keys) {
        const CryptoPP::SecByteBlock& key = encrypt ? keys->outboundKey : keys->inboundKey;
        const CryptoPP::SecByteBlock& iv = encrypt ? keys->outboundIV : keys->inboundIV;
        if (!usable(key, iv)) {
            KLLog(kKLTLoggingLevelError, "Channel %s: the tunnel has no key yet", encrypt ? "encryption" : "decryption");
            return TunnexError(TunnexErrorCode::NotKeyed, "the tunnel has no key yet");
        }
        cipher_ = std::make_unique<TunnexAesCfb>(direction_, key.data(), key.size(), iv.data());
    }
    started_ = true;
    return {};
}

void TunnexChannelStream::run(std::span<uint8_t> bytes) {
    if (cipher_ && !bytes.empty()) cipher_->ProcessData(bytes.data(), bytes.data(), bytes.size());
}

}  // namespace kl
