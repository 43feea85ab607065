// Throughput of the tile encoder against plain libjpeg-turbo, side by side in one run. The encoder
// goes through whole updates of a 1920 x 1080 desktop as the service streams it (the screen marked
// dirty, sent hot, then resent cold over the following quiet updates within protocol 1's budget),
// capture and record writing included. The baseline compresses the very same tiles with
// tjCompress2, with the same qualities and subsampling, after the very reads the encoder makes
// (through the encoder's own shared segment), each tile from where it was read. The reads are
// also timed alone, so the figures come three ways: compression to compression (each side less
// the reads; the goal's figure), the whole path against reads plus tjCompress2, and the whole path
// against tjCompress2 alone on a frame read beforehand (which pays for no reading at all). The
// sides are timed in interleaved rounds, so a shared machine's load falls on all of them alike.
// Uses $DISPLAY, or starts a private Xvfb when none is set. A run in which the encoder wrote no
// tiles, or a read or compression failed, prints no figure and ends with status 1.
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

// Where the encoder's records go: kept while the tiles are collected, else dropped, as the
// baseline writes nothing either.
struct Sink : kl::EncoderOutput {
    bool keep = false;
    kl::Bytes bytes;
    uint64_t written = 0;  // kept or not: a cycle that wrote nothing did not encode
    void write(std::span<const uint8_t> part) override {
        written += part.size();
        if (keep) bytes.insert(bytes.end(), part.begin(), part.end());
    }
    void writeRecord(std::span<const uint8_t> header, std::span<const uint8_t> payload) override {
        write(header);
        write(payload);
    }
};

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

    auto output = std::make_shared<Sink>();
    auto encoder = std::make_unique<kl::KLTNimEncoder>();
    encoder->setEncoderInformation(set, nullptr, kl::ClientCapabilities{});
    encoder->setOutput(output);

    // One cycle: the whole screen changes, then updates until everything went out cold. The first
    // cycle's updates, tile by tile, are what the others replay; later cycles make the same tiles.
    tjhandle decoder = tjInitDecompress();
    std::vector<std::vector<Tile>> updates;
    double cyclePixels = 0;
    output->keep = true;
    encoder->addDirtyRectangle(bounds);
    do {
        output->bytes.clear();
        encoder->encodeFrame(0, false, display);
        std::vector<Tile> sent;
        collectTiles(output->bytes, sent, decoder);
        for (const Tile& t : sent) cyclePixels += double(t.w) * t.h;
        updates.push_back(std::move(sent));
    } while (display->lossyRects()->count() != 0);
    output->keep = false;
    bool wroteNothing = cyclePixels == 0;  // in a cycle: what was timed was not encoding
    auto cycle = [&] {
        const uint64_t before = output->written;
        encoder->addDirtyRectangle(bounds);
        do encoder->encodeFrame(0, false, display);
        while (display->lossyRects()->count() != 0);
        wroteNothing |= output->written == before;
    };

    tjhandle compressor = tjInitCompress();
    unsigned char* jpeg = tjAlloc(int(tjBufSize(W, H, TJSAMP_444)));
    auto compress = [&](const Tile& t, const uint8_t* origin, int rowBytes) {
        unsigned long length = tjBufSize(W, H, TJSAMP_444);
        if (tjCompress2(compressor, origin, t.w, rowBytes, t.h, TJPF_BGRX, &jpeg, &length, t.subsampling, t.quality,
                        TJFLAG_NOREALLOC) != 0) {
            std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(compressor));
            std::exit(1);
        }
    };

    // The reads the encoder makes for one update (its tiles' span in one read when they fill at
    // least half of it, else each tile on its own), each tile then compressed from where it was
    // read when withCodec is set.
    std::vector<uint8_t> tileBuffer(size_t(W) * H * 4);
    auto captured = [&](const std::vector<Tile>& tiles, bool withCodec) {
        int x1 = W, y1 = H, x2 = 0, y2 = 0;
        double filled = 0;
        for (const Tile& t : tiles) {
            x1 = std::min(x1, t.x), y1 = std::min(y1, t.y);
            x2 = std::max(x2, t.x + t.w), y2 = std::max(y2, t.y + t.h);
            filled += double(t.w) * t.h;
        }
        size_t rowBytes = 0;
        const uint8_t* span = nullptr;
        if (tiles.size() > 1 && filled * 2 >= double(x2 - x1) * (y2 - y1))
            span = encoder->captureRectInPlace(display->displayID(), kl::Rect(x1, y1, x2 - x1, y2 - y1), &rowBytes);
        for (const Tile& t : tiles) {
            if (span) {
                if (withCodec) compress(t, span + size_t(t.y - y1) * rowBytes + size_t(t.x - x1) * 4, int(rowBytes));
                continue;
            }
            kl::Size size;
            if (!encoder->captureRect(tileBuffer.data(), display->displayID(), &size, 1.0, kl::Rect(t.x, t.y, t.w, t.h))) {
                std::fprintf(stderr, "capture failed\n");
                std::exit(1);
            }
            if (withCodec) compress(t, tileBuffer.data(), t.w * 4);
        }
    };

    // The same tiles from one frame read beforehand: the codec alone.
    kl::Size size;
    uint8_t* frame = kl::CreateImageBufferForRect(nullptr, display->displayID(), &size, 1.0, kl::Rect(0, 0, W, H));
    if (!frame) {
        std::fprintf(stderr, "capture failed\n");
        return 1;
    }

    // Rounds of whole cycles, each side about 0.2 s a round, in turn; each side's figure is the
    // median of its rounds' seconds per cycle, so a burst of load in one round does not tip it.
    constexpr int kRounds = 15;
    struct Side {
        int cycles = 0;
        std::vector<double> perCycle;  // one per round
        double median() const {
            std::vector<double> sorted = perCycle;
            std::sort(sorted.begin(), sorted.end());
            return sorted[sorted.size() / 2];
        }
    } ours, reads, readsAndCodec, codec;
    auto timed = [](Side& side, auto&& oneCycle) {
        const auto start = Clock::now();
        int cycles = 0;
        do {
            oneCycle();
            ++cycles;
        } while (Clock::now() - start < std::chrono::milliseconds(200));
        side.cycles += cycles;
        side.perCycle.push_back(std::chrono::duration<double>(Clock::now() - start).count() / cycles);
    };
    for (int round = 0; round < kRounds; ++round) {
        timed(ours, cycle);
        timed(reads, [&] {
            for (const auto& tiles : updates) captured(tiles, false);
        });
        timed(readsAndCodec, [&] {
            for (const auto& tiles : updates) captured(tiles, true);
        });
        timed(codec, [&] {
            for (const auto& tiles : updates)
                for (const Tile& t : tiles) compress(t, frame + (size_t(t.y) * W + t.x) * 4, W * 4);
        });
    }
    tjFree(jpeg);
    tjDestroy(compressor);
    tjDestroy(decoder);
    std::free(frame);
    if (wroteNothing) {
        std::fprintf(stderr, "bench_screen_encoder: a cycle of the encoder wrote no tiles; no figures\n");
        encoder.reset();
        kl::X11Connection::closeForThisThread();
        bench::stopXvfb(xvfb);
        return 1;
    }

    int hot = 0, cold = 0;
    for (const auto& tiles : updates)
        for (const Tile& t : tiles) (t.subsampling == TJSAMP_444 ? cold : hot)++;
    // A cycle's pixels are the same for every side; each is timed per cycle.
    auto rate = [&](double seconds) { return cyclePixels / seconds / 1e6; };
    const double reading = reads.median();
    std::printf("desktop %d x %d, one cycle = %zu updates, %d hot + %d cold tiles; %d, %d, %d and %d cycles in %d "
                "interleaved rounds, medians of the rounds\n",
                W, H, updates.size(), hot, cold, ours.cycles, reads.cycles, readsAndCodec.cycles, codec.cycles, kRounds);
    std::printf("%-50s %8.1f Mpixel/s\n", "encoder, whole path (capture + JPEG + records)", rate(ours.median()));
    std::printf("%-50s %8.1f Mpixel/s\n", "the same captures + tjCompress2 from them", rate(readsAndCodec.median()));
    std::printf("%-50s %8.1f Mpixel/s (%.0f %% of the encoder's time)\n", "the same captures alone", rate(reading),
                reading / ours.median() * 100);
    std::printf("%-50s %8.1f Mpixel/s\n", "tjCompress2 alone, from a frame read before", rate(codec.median()));
    std::printf("ratio %.2f  compression to compression: (captures + tjCompress2 - captures) / (encoder - captures), "
                "goal >= 0.80\n",
                (readsAndCodec.median() - reading) / (ours.median() - reading));
    std::printf("ratio, whole path against captures + tjCompress2 %.2f\n", readsAndCodec.median() / ours.median());
    std::printf("ratio, whole path against tjCompress2 alone      %.2f\n", codec.median() / ours.median());
    // The X connections go before their server does.
    encoder.reset();
    kl::X11Connection::closeForThisThread();
    bench::stopXvfb(xvfb);
    return 0;
}
