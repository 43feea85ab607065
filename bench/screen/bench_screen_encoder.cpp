// Throughput of the tile encoder against plain libjpeg-turbo, side by side in one run. The encoder
// goes through whole updates of a 1920 x 1080 desktop as the service streams it (the screen marked
// dirty, sent hot, then resent cold over the following quiet updates within protocol 1's budget),
// capture and record writing included. The encoder pays for reading the screen and the plain codec
// does not, so the capture is timed on its own (the very reads the encoder makes, through its own
// shared segment) and the figures are given three ways: compression to compression (the encoder's
// time less its capture's, the goal's figure), the whole path against capture plus tjCompress2,
// and the whole path against tjCompress2 alone. The baseline compresses the very same tiles, with
// the same qualities and subsampling, straight from one captured frame with tjCompress2. The three
// are timed in interleaved rounds, so a shared machine's load falls on all of them alike. Uses
// $DISPLAY, or starts a private Xvfb when none is set.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "BenchXvfb.h"
#include "platform/x11/X11Connection.h"
#include "screen/CreateImageBufferForRect.h"
#include "screen/KLTDisplaySet.h"
#include "screen/encoder/KLTNimEncoder.h"

// Last: Xlib's macros (Bool, Status, ...) clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

// Gradients, a noise band and flat blocks: a desktop that is neither trivial nor pure noise.
void drawDesktop(int w, int h) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XImage* image = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, nullptr, w, h, 32, 0);
    image->data = static_cast<char*>(std::malloc(size_t(image->bytes_per_line) * h));
    uint32_t seed = 7;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned long pixel = (x * 255 / w) << 16 | (y * 255 / h) << 8 | ((x / 64 + y / 64) % 2) * 200;
            if (y > h / 3 && y < h / 3 + h / 10) {
                seed = seed * 1103515245 + 12345;
                pixel = (seed >> 8) & 0xFFFFFF;
            }
            XPutPixel(image, x, y, pixel);
        }
    }
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XPutImage(d, DefaultRootWindow(d), gc, image, 0, 0, 0, 0, w, h);
    XFreeGC(d, gc);
    XDestroyImage(image);
    XCloseDisplay(d);
}

struct Tile {
    int x, y, w, h, subsampling, quality;
};

// The JPEG tiles of an encoder's output, with the subsampling each says of itself and the quality
// that subsampling stands for (cold tiles are full chroma).
void collectTiles(const kl::Bytes& bytes, std::vector<Tile>& tiles, tjhandle decoder) {
    size_t at = 3;
    auto le16 = [&](size_t i) { return int(bytes[i] | bytes[i + 1] << 8); };
    while (at + 13 <= bytes.size()) {
        Tile t{le16(at), le16(at + 2), le16(at + 4), le16(at + 6), -1, 0};
        uint32_t length = uint32_t(bytes[at + 9] | bytes[at + 10] << 8 | bytes[at + 11] << 16 | bytes[at + 12] << 24);
        int pw, ph, colourspace;
        if (bytes[at + 8] == kl::kEncodingJPEG &&
            tjDecompressHeader3(decoder, &bytes[at + 13], length, &pw, &ph, &t.subsampling, &colourspace) == 0) {
            t.quality = t.subsampling == TJSAMP_444 ? 99 : 20;
            tiles.push_back(t);
        }
        at += 13 + length;
    }
}

}  // namespace

int main() {
    pid_t xvfb = -1;
    if (!std::getenv("DISPLAY")) xvfb = bench::startXvfb();
    auto set = kl::KLTDisplaySet::forActiveScreens();
    if (set->displays().empty()) {
        std::fprintf(stderr, "no X server\n");
        return 1;
    }
    auto display = *set->displays().begin();
    const kl::Rect bounds = display->scaleCorrectedDisplayBounds();
    const int W = int(bounds.size.width), H = int(bounds.size.height);
    drawDesktop(W, H);

    auto output = std::make_shared<kl::ByteBufferOutput>();
    auto encoder = std::make_unique<kl::KLTNimEncoder>();
    encoder->setEncoderInformation(set, nullptr, kl::ClientCapabilities{});
    encoder->setOutput(output);

    // One cycle: the whole screen changes, then updates until everything went out cold. The first
    // cycle's updates, tile by tile, are what the capture and the baseline replay.
    tjhandle decoder = tjInitDecompress();
    std::vector<std::vector<Tile>> updates;
    auto cycle = [&](bool collect) {
        double pixels = 0;
        encoder->addDirtyRectangle(bounds);
        do {
            output->bytes().clear();
            encoder->encodeFrame(0, false, display);
            std::vector<Tile> sent;
            collectTiles(output->bytes(), sent, decoder);
            for (const Tile& t : sent) pixels += double(t.w) * t.h;
            if (collect) updates.push_back(std::move(sent));
        } while (display->lossyRects()->count() != 0);
        return pixels;
    };
    cycle(true);  // warm up, and the tiles the others replay

    // The reads the encoder makes for one update: its tiles' span in one read when they fill at
    // least half of it, else each tile on its own.
    std::vector<uint8_t> tileBuffer(size_t(W) * H * 4);
    auto capture = [&](const std::vector<Tile>& tiles) {
        int x1 = W, y1 = H, x2 = 0, y2 = 0;
        double filled = 0;
        for (const Tile& t : tiles) {
            x1 = std::min(x1, t.x), y1 = std::min(y1, t.y);
            x2 = std::max(x2, t.x + t.w), y2 = std::max(y2, t.y + t.h);
            filled += double(t.w) * t.h;
        }
        size_t rowBytes = 0;
        if (tiles.size() > 1 && filled * 2 >= double(x2 - x1) * (y2 - y1) &&
            encoder->captureRectInPlace(display->displayID(), kl::Rect(x1, y1, x2 - x1, y2 - y1), &rowBytes))
            return filled;
        for (const Tile& t : tiles) {
            kl::Size size;
            if (!encoder->captureRect(tileBuffer.data(), display->displayID(), &size, 1.0, kl::Rect(t.x, t.y, t.w, t.h)))
                return -1.0;
        }
        return filled;
    };

    // The same tiles from one captured frame, with nothing around the codec.
    kl::Size size;
    uint8_t* frame = kl::CreateImageBufferForRect(nullptr, display->displayID(), &size, 1.0, kl::Rect(0, 0, W, H));
    if (!frame) {
        std::fprintf(stderr, "capture failed\n");
        return 1;
    }
    tjhandle compressor = tjInitCompress();
    unsigned char* jpeg = tjAlloc(int(tjBufSize(W, H, TJSAMP_444)));
    auto compress = [&](const std::vector<Tile>& tiles) {
        double pixels = 0;
        for (const Tile& t : tiles) {
            unsigned long length = tjBufSize(W, H, TJSAMP_444);
            const uint8_t* origin = frame + (size_t(t.y) * W + t.x) * 4;
            if (tjCompress2(compressor, origin, t.w, W * 4, t.h, TJPF_BGRX, &jpeg, &length, t.subsampling, t.quality,
                            TJFLAG_NOREALLOC) != 0) {
                std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(compressor));
                std::exit(1);
            }
            pixels += double(t.w) * t.h;
        }
        return pixels;
    };

    // Rounds of whole cycles, each side about 0.3 s a round, in turn.
    struct Side {
        double pixels = 0, seconds = 0;
        int cycles = 0;
    } ours, reads, raw;
    auto timed = [](Side& side, auto&& oneCycle) {
        const auto start = Clock::now();
        do {
            const double pixels = oneCycle();
            if (pixels < 0) {
                std::fprintf(stderr, "capture failed\n");
                std::exit(1);
            }
            side.pixels += pixels;
            ++side.cycles;
        } while (Clock::now() - start < std::chrono::milliseconds(300));
        side.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (int round = 0; round < 8; ++round) {
        timed(ours, [&] { return cycle(false); });
        timed(reads, [&] {
            double pixels = 0;
            for (const auto& tiles : updates) {
                const double read = capture(tiles);
                if (read < 0) return -1.0;
                pixels += read;
            }
            return pixels;
        });
        timed(raw, [&] {
            double pixels = 0;
            for (const auto& tiles : updates) pixels += compress(tiles);
            return pixels;
        });
    }
    tjFree(jpeg);
    tjDestroy(compressor);
    tjDestroy(decoder);
    std::free(frame);

    int hot = 0, cold = 0;
    for (const auto& tiles : updates)
        for (const Tile& t : tiles) (t.subsampling == TJSAMP_444 ? cold : hot)++;
    // Seconds per cycle of each side; a cycle's pixels are the same for all three.
    const double cyclePixels = ours.pixels / ours.cycles;
    const double whole = ours.seconds / ours.cycles, reading = reads.seconds / reads.cycles;
    const double codec = raw.seconds / raw.cycles, compression = whole - reading;
    auto rate = [&](double seconds) { return cyclePixels / seconds / 1e6; };
    std::printf("desktop %d x %d, one cycle = %zu updates, %d hot + %d cold tiles; %d + %d + %d cycles in 8 interleaved "
                "rounds\n",
                W, H, updates.size(), hot, cold, ours.cycles, reads.cycles, raw.cycles);
    std::printf("%-52s %8.1f Mpixel/s\n", "encoder, whole path (capture + JPEG + records)", rate(whole));
    std::printf("%-52s %8.1f Mpixel/s (%.0f %% of the whole path)\n", "capture alone (the encoder's reads)", rate(reading),
                reading / whole * 100);
    std::printf("%-52s %8.1f Mpixel/s\n", "encoder less its capture (JPEG + records)", rate(compression));
    std::printf("%-52s %8.1f Mpixel/s\n", "tjCompress2 on the same tiles, from memory", rate(codec));
    std::printf("ratio %.2f  compression to compression: encoder less capture / tjCompress2 (goal >= 0.80)\n",
                codec / compression);
    std::printf("ratio, whole path against capture + tjCompress2 %.2f\n", (reading + codec) / whole);
    std::printf("ratio, whole path against tjCompress2 alone     %.2f\n", codec / whole);
    // The X connections go before their server does.
    encoder.reset();
    kl::X11Connection::closeForThisThread();
    bench::stopXvfb(xvfb);
    return 0;
}
