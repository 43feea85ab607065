// libFuzzer target over the dirty-region queue and its region wrapper: adds, cleans, moves,
// acknowledgements, merges, subtractions and containment tests with any rectangles, degenerate and
// wrapped ones included. Every region must stay banded (the checks of RegionValidity.h) whenever
// it is not marked for validation; with small coordinates the pixels are also compared with a
// model.
//
// Input: the first byte picks the mode (bit 0 set: small coordinates with fractions, checked with
// the model); then an operation byte and the bytes of its rectangle, repeatedly.
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "RegionValidity.h"
#include "screen/DirtyRectangleManager.h"
#include "screen/RegionBox.h"

namespace {

using namespace kl;

// Pixels of [-96, 128) squared, for the small mode.
constexpr int kOffset = 96, kSide = 224;
using Grid = std::bitset<kSide * kSide>;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int16_t word() { return int16_t(uint16_t(byte() | byte() << 8)); }
    bool more() const { return at < size; }
};

void require(bool ok, const char* what, const std::string& detail = {}) {
    if (ok) return;
    std::fprintf(stderr, "dirty region fault: %s %s\n", what, detail.c_str());
    std::abort();
}

Rect rectFrom(Reader& in, bool small) {
    if (!small) return Rect(in.word(), in.word(), in.word(), in.word());
    auto coord = [&] { return int8_t(in.byte()) / 2.0; };          // -64 .. 63.5
    auto extent = [&] { return (int(in.byte() % 48) - 8) / 2.0; };  // -4 .. 19.5
    return Rect(coord(), coord(), extent(), extent());
}

Grid gridOf(const _Box& b) {
    Grid g;
    for (int y = b.y1; y < b.y2; ++y)
        for (int x = b.x1; x < b.x2; ++x) g.set(size_t((y + kOffset) * kSide + x + kOffset));
    return g;
}

Grid gridOf(const std::vector<KLRect>& rects) {
    Grid g;
    size_t area = 0;
    for (const auto& r : rects) {
        _Box b = regionBoxFromRect(r.rect);
        area += size_t(b.x2 - b.x1) * size_t(b.y2 - b.y1);
        g |= gridOf(b);
    }
    require(area == g.count(), "overlapping rectangles");
    return g;
}

void requireBanded(_Region* r, const char* what) {
    bool marked = r->data && r->data->numRects > 1 && r->extents.x2 == r->extents.x1;  // awaits validation
    if (marked) return;
    std::string fault = test::bandingFault(r);
    require(fault.empty(), what, fault);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Reader in{data, size};
    const bool small = in.byte() & 1;
    DirtyRectangleManager m;
    UpdatedRectangles u, v;
    Grid mModel, uModel, vModel;
    bool moved = false;  // the queue's model holds only while no move was queued
    Rect lastMoved[1];
    for (int steps = 0; in.more() && steps < 64; ++steps) {
        uint8_t op = in.byte() % 10;
        Rect r = rectFrom(in, small);
        Grid box = small ? gridOf(regionBoxFromRect(r)) : Grid{};
        if (!boxHasArea(regionBoxFromRect(r))) box.reset();
        switch (op) {
            case 0: m.addDirtyRectangle(r); mModel |= box; break;
            case 1: m.cleanRectangle(r); mModel &= ~box; break;
            case 2:
                lastMoved[0] = r;
                m.addMovedRectangle(lastMoved, Point{double(int8_t(in.byte()) % 8), double(int8_t(in.byte()) % 8)}, 1);
                moved = true;
                break;
            case 3: m.ackMovedRectangle(lastMoved[0]); break;
            case 4: u.addRectangle(r); uModel |= box; break;
            case 5: u.cleanRectangle(r); uModel &= ~box; break;
            case 6: v.addRectangle(r); vModel |= box; break;
            case 7: u.subtractFromRectangles(v); uModel &= ~vModel; break;
            case 8: u.mergeWithRectangles(&v); uModel |= vModel; break;
            case 9: {
                double inside = u.containsRect(r);
                if (!small) break;
                Grid covered = box & uModel;
                require(inside == (covered.none() ? 0.0 : covered == box ? 1.0 : 0.8), "containment differs from the model");
                break;
            }
        }
        for (const auto& block : m.rectangleQueue())
            if (auto* updated = std::get_if<0>(&block)) requireBanded((*updated)->region(), "queued block");
        requireBanded(u.region(), "wrapper");
        requireBanded(v.region(), "argument");
        auto queued = m.newArrayOfDirtyRectangles();
        auto held = u.newArrayOfRectangles();
        requireBanded(u.region(), "validated wrapper");
        if (!small) continue;
        require(gridOf(held) == uModel, "wrapper pixels differ from the model");
        if (!moved) require(gridOf(queued) == mModel, "queued pixels differ from the model");
        if (!moved) require(m.rectangleQueue().size() == (mModel.any() ? 1u : 0u), "queue length");
    }
    auto merged = m.newMergedRectExtents();
    if (merged) requireBanded(merged->region(), "merged extents");
    return 0;
}
