// Everything one viewer connection owns: its session (main channel socket and reader), the update
// output with its failure flag, its encoder and its cursor tick (the input sideband is the
// server's, held from its start). A connection that ends, or is replaced by a viewer that took
// over, shuts down only what is its own.
//
// Threads: the reader and the cursor tick never hold a reference to their own connection (the
// connection joins them); shutdown() runs on the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/Executors.h"
#include "screen/encoder/KLTNimEncoder.h"
#include "screen/server/PeriodicThread.h"
#include "screen/server/UpdateOutput.h"
#include "screen/server/ViewerChannel.h"
#include "screen/server/ViewerSession.h"

namespace kl {

struct ViewerConnection {
    // The encoder writes its records to the connection's update output.
    using EncoderFactory = std::function<std::shared_ptr<KLTBaseNimEncoder>(std::shared_ptr<EncoderOutput>)>;

    ViewerConnection(uint64_t connectionID, std::shared_ptr<ViewerChannel> viewerSocket,
                     const EncoderFactory& makeEncoder = liveEncoder)
        : id(connectionID),
          socket(std::move(viewerSocket)),
          output(std::make_shared<UpdateOutput>(socket)),
          encoder(makeEncoder(output)) {}
    static std::shared_ptr<KLTBaseNimEncoder> liveEncoder(std::shared_ptr<EncoderOutput> output) {
        auto encoder = std::make_shared<KLTNimEncoder>();
        encoder->setOutput(std::move(output));
        return encoder;
    }
    ~ViewerConnection() { shutdown(); }
    ViewerConnection(const ViewerConnection&) = delete;
    ViewerConnection& operator=(const ViewerConnection&) = delete;

    // Stops the cursor tick and the wake timer, closes the main channel (which wakes a streamer
    // blocked sending), waits for the streamer and the reader. The object stays usable: later
    // sends fail.
    void shutdown() {
        wakeTimer.cancel();
        if (cursorTick) cursorTick->stop();
        if (session) session->close();
        if (streamer.joinable()) {
            streamer.request_stop();
            streamer.join();
        }
        if (session) session->stop();
    }

    const uint64_t id;
    const std::shared_ptr<ViewerChannel> socket;
    const std::shared_ptr<UpdateOutput> output;
    const std::shared_ptr<KLTBaseNimEncoder> encoder;
    // Set up on the main loop before the session starts; not replaced afterwards.
    std::unique_ptr<ViewerSession> session;
    std::unique_ptr<PeriodicThread> cursorTick;
    std::jthread streamer;  // a video-cast's update cycles
    CancelHandle wakeTimer;  // main loop only
    // When an update request last reset the host's screen saver; under the transmission lock.
    std::chrono::steady_clock::time_point screenSaverResetAt{};
};

}  // namespace kl
