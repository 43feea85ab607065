// Bytes through one direction of a data channel, as the socket runs them.
#pragma once

#include <memory>
#include <optional>

#include "platform/Value.h"
#include "tunnel/channel/TunnexChannelCipher.h"

namespace kl::test {

// The stream is started from keys at its first use; nothing when that fails.
inline std::optional<Bytes> throughStream(TunnexChannelStream& stream,
                                          const std::shared_ptr<const TunnexChannelKeys>& keys, Bytes bytes) {
    if (!stream.started() && !stream.start(keys)) return std::nullopt;
    stream.run(bytes);
    return bytes;
}

inline TunnexChannelStream encryptingStream() { return TunnexChannelStream(TunnexAesCfb::Direction::Encrypt); }
inline TunnexChannelStream decryptingStream() { return TunnexChannelStream(TunnexAesCfb::Direction::Decrypt); }

}  // namespace kl::test
