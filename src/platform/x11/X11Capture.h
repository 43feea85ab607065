// Reads pixels of the root window: XShmGetImage into one shared segment of the capturer when the
// server is local and has MIT-SHM, XGetImage otherwise. Output rows are BGRX, 4 bytes a pixel,
// without padding.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/x11/X11Connection.h"

namespace kl {

class X11Capture {
public:
    // The segment holds a 1920 x 1080 screen whole (an update's tiles are read in one request);
    // larger areas are read in bands.
    static constexpr long kSegmentPixels = 0x200000;

    // Binds to the connection (of the calling thread); preferShm false forces XGetImage.
    explicit X11Capture(X11Connection& connection, bool preferShm = true);
    ~X11Capture();
    X11Capture(const X11Capture&) = delete;
    X11Capture& operator=(const X11Capture&) = delete;

    bool usesShm() const { return shmAddress_ != nullptr; }
    // Copies the root-window area into out (width x height x 4 bytes). Parts of the area past the
    // screen's edges are left as zero bytes. False when the server refused.
    bool capture(const X11Rect& area, uint8_t* out);
    // The area's pixels read into the shared segment and left there: rows *rowBytes apart, valid
    // until the next read. Null when that cannot be (no segment, an area larger than it or past
    // the screen's edges, pixels not 32-bit BGRX); capture() then serves.
    const uint8_t* captureInPlace(const X11Rect& area, size_t* rowBytes);

private:
    bool captureWithin(const X11Rect& screen, const X11Rect& area, uint8_t* out);
    bool readClipped(const X11Rect& area, uint8_t* out, int outStride);
    bool readBand(int x, int y, int width, int height, uint8_t* out, int outStride);

    X11Connection& connection_;
    int shmId_ = -1;
    void* shmAddress_ = nullptr;
    unsigned long shmSeg_ = 0;
    X11Rect root_;  // the root window's bounds when last asked
    bool rootKnown_ = false;
};

}  // namespace kl
