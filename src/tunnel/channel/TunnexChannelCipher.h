// The data channels' ciphers: AES-128 in cipher-feedback mode with full 16-byte feedback. Every
// channel of a tunnel starts its outbound stream from the tunnel's local CEK and IV and its
// inbound stream from the remote CEK and IV; each stream then runs on for the socket's life.
//
// The keys are read from the tunnel once, into an immutable holder all its channels share; each
// channel runs its own streams from it, so a forwarded byte never reaches back into the tunnel.
#pragma once

#include <cryptopp/secblock.h>

#include <cstdint>
#include <memory>
#include <span>

#include "tunnel/TunnexResult.h"
#include "tunnel/channel/TunnexAesCfb.h"

namespace kl {

class TunnexEncryption;

// A tunnel's content keys as its data channels use them. A half whose key or IV is missing is
// empty; a stream asked to start from an empty half fails, so a half-keyed tunnel never sends
// or reads plain bytes by mistake.
struct TunnexChannelKeys {
    CryptoPP::SecByteBlock outboundKey, outboundIV;  // this side's CEK and IV
    CryptoPP::SecByteBlock inboundKey, inboundIV;    // the remote's

    // What the tunnel holds now (either half may be empty).
    static std::shared_ptr<const TunnexChannelKeys> of(const TunnexEncryption& encryption);
    // Both halves are there.
    bool complete() const;
};

// One direction of a data channel: plain bytes, or a CFB stream from that direction's half of
// the keys. Fixed at start(); used by one thread at a time (the send queue or the receiver).
class TunnexChannelStream {
public:
    explicit TunnexChannelStream(TunnexAesCfb::Direction direction) : direction_(direction) {}

    bool started() const { return started_; }
    // Started without a cipher.
    bool plain() const { return started_ && !cipher_; }
    // Fixes the stream: a cipher from keys, or plain bytes for good when keys is null. NotKeyed
    // (logged) when keys lacks this direction's half; the stream then stays unstarted.
    TunnexResult<void> start(const std::shared_ptr<const TunnexChannelKeys>& keys);
    // Runs bytes through the stream where they lie (CFB keeps the length). Only once started;
    // the stream continues where the previous call stopped.
    void run(std::span<uint8_t> bytes);

private:
    const TunnexAesCfb::Direction direction_;
    bool started_ = false;
    std::unique_ptr<TunnexAesCfb> cipher_;  // none: plain bytes
};

}  // namespace kl
