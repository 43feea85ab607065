// One GET for the updater (the appcast, an update archive) over QtNetwork, on the GUI thread's
// Qt event loop. What a server may make us hold is bounded: a body longer than maxLength, declared
// or sent, ends the transfer; so does the deadline, however slowly the bytes come. A redirect
// from https to anything less safe is refused, a body shorter than its declared length is an
// error, and nothing is decompressed on the way (the archive's digest covers the bytes as sent).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"

namespace kl {

// The deadline of a request whose body is small (the appcast).
inline constexpr std::chrono::seconds kUpdateRequestDeadline{60};

struct UpdateDownloadRequest {
    std::string url;  // http or https
    uint64_t maxLength = 0;
    std::chrono::milliseconds deadline = kUpdateRequestDeadline;
};

// Starts the transfer; done runs once, later, on the calling (GUI) thread, with the whole body or
// why there is none.
void downloadForUpdate(const UpdateDownloadRequest& request, std::function<void(Result<Bytes>)> done);

}  // namespace kl
