// What a log line may quote of bytes a peer chose (a frame's key, a path or identifier in a
// local request): the first few, quoted, with anything but printable ASCII escaped, and the
// length when there was more, so that no peer can write long or forged lines into root's log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kl {

std::string quotedPeerText(std::string_view bytes, size_t shown = 32);

}  // namespace kl
