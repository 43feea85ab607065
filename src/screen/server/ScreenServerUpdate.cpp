// The update cycle: each update request answered with one update, and the cursor tick.
#include <cmath>

#include "foundation/KLTLogging.h"
#include "platform/image/ImageFiles.h"
#include "screen/protocol/ServerMessages.h"
#include "screen/rtp/RTPDisplaySizeRecord.h"
#include "screen/server/IBeamCursor.h"
#include "screen/server/ScreenServer.h"

namespace kl {
namespace {

// Truncated toward zero, then kept in 16 bits as the wire has it.
uint16_t wireCoordinate(double value) { return uint16_t(int64_t(std::trunc(value))); }

// What an RTP frame tells of the display set its rectangles belong to.
std::array<uint8_t, 56> displaySizeRecordFor(const std::shared_ptr<KLTDisplaySet>& set) {
    RTPDisplaySize size;
    if (set) size = {set->scaleCorrectedDisplayBounds(), set->displaySizeInPixels(), set->scale()};
    return writeRTPDisplaySizeRecord(size);
}

}  // namespace

bool ScreenServer::processUpdateRequestMsg(ViewerConnection& c) {
    std::lock_guard transmission(c.session->transmissionLock());
    const auto now = std::chrono::steady_clock::now();
    if (c.screenSaverResetAt == std::chrono::steady_clock::time_point{} ||
        now - c.screenSaverResetAt >= kScreenSaverResetInterval) {
        mDelegate->removeScreenSaver();
        c.screenSaverResetAt = now;
    }
    const bool framed = c.socket->framesUpdates();
    if (framed) c.socket->beginUpdate(displaySizeRecordFor(screen()));
    else c.output->beginBatch();  // the update's records leave together, not one write each
    bool failed = false;
    bool made = state() == ScreenServerState::Streaming && screenUpdate(c, failed);
    if (!framed && !c.output->endBatch()) failed = true;
    if (framed) {
        // The whole answer is one frame, the empty update too.
        if (!made) c.output->send(writeEmptyScreenUpdate());
        c.socket->endUpdate();
        made = true;
    }
    if (failed) {
        KLLog(kKLTLoggingLevelInfo, "ScreenServer: an update could not be sent; ending the viewer connection");
        c.session->close();
        return true;  // nothing more goes into a broken stream
    }
    return made;
}

bool ScreenServer::screenUpdate(ViewerConnection& c, bool& failed) {
    if (state() != ScreenServerState::Streaming) return false;
    bool position = mClientNeedsCursorPosUpdate.exchange(false);
    bool image = mClientNeedsCursorImageUpdate.exchange(false);
    // An update that is not made leaves the cursor's news for the next one.
    auto keepCursorFlags = [&] {
        if (position) mClientNeedsCursorPosUpdate = true;
        if (image) mClientNeedsCursorImageUpdate = true;
        return false;
    };
    if (!screen()) {
        KLLog(kKLTLoggingLevelDebug, "frameBuffer was nil; send a zero-rect reply.");
        return keepCursorFlags();
    }
    // A reconfiguration holds the frame buffer: answer at once rather than wait for it.
    std::unique_lock frameBuffer(mFrameBufferLock, std::try_to_lock);
    if (!frameBuffer.owns_lock() || state() != ScreenServerState::Streaming) return keepCursorFlags();
    auto set = screen();
    if (!set) return keepCursorFlags();

    const bool appInfo = mDelegate->supportsAppInfo();
    auto source = appInfo ? appSource() : nullptr;
    if (source) source->pollInBackground();

    std::vector<std::shared_ptr<KLTDisplay>> displays(set->displays().begin(), set->displays().end());
    UpdateOutput& out = *c.output;
    if (displays.size() != 1) out.send(writeDisplayCount(uint16_t(displays.size())));
    const uint32_t designation = appInfo ? kScreenUpdateWithAppInfoMsg : kScreenUpdateMsg;
    const int cursorRects = int(position) + int(image);
    for (size_t i = 0; i < displays.size(); ++i) {
        std::lock_guard encoderLock(c.encoder->lock());
        c.encoder->encodeFrame(i + 1 == displays.size() ? cursorRects : 0, false, displays[i], designation);
    }
    // The cursor records are counted in the last display's header: with no display, none is sent.
    if (!displays.empty()) {
        if (position) sendCursorPosition(out);
        if (image) sendCursorImage(out);
    }
    if (appInfo) {
        out.send(writeAppInfoSection(false));
        if (source) source->sendApplicationSection([&out](std::span<const uint8_t> record) { return out.send(record); });
        out.send(writeAppInfoSection(true));
    }
    failed = out.failed();
    return true;
}

bool ScreenServer::sendCursorPosition(UpdateOutput& out) {
    Point location;
    bool visible;
    {
        std::lock_guard lock(mFieldsLock);
        location = mMouseLocation;
        visible = mMouseVisible;
    }
    Bytes record;
    writeCursorPositionRect(record, wireCoordinate(location.x), wireCoordinate(location.y), visible);
    return out.send(record);
}

bool ScreenServer::sendCursorImage(UpdateOutput& out) {
    std::optional<KLTCursor> cursor;
    {
        std::lock_guard lock(mCursorImageLock);
        cursor = mCurrentCursor;
    }
    Bytes record;
    if (cursor && cursor->width > 0 && cursor->height > 0 &&
        cursor->rgba.size() == size_t(cursor->width) * size_t(cursor->height) * 4) {
        std::vector<uint8_t> bgra(cursor->rgba.size());
        for (size_t i = 0; i < bgra.size(); i += 4) {
            bgra[i] = cursor->rgba[i + 2];
            bgra[i + 1] = cursor->rgba[i + 1];
            bgra[i + 2] = cursor->rgba[i];
            bgra[i + 3] = cursor->rgba[i + 3];
        }
        auto png = encodePNG(PixelView::packed(bgra.data(), cursor->width, cursor->height, PixelFormat::BGRA));
        if (png)
            writeCursorImageRect(record, wireCoordinate(cursor->hotSpot.x), wireCoordinate(cursor->hotSpot.y),
                                 uint16_t(cursor->width), uint16_t(cursor->height), *png);
    }
    // The record is counted in the update's header: without an image it still takes its place.
    if (record.empty()) writePlaceholderRect(record);
    return out.send(record);
}

bool ScreenServer::mouseTick(SentCursorPosition& sent) {
    {
        std::lock_guard lock(mSidebandLock);
        if (!mOutputSideband) return false;
    }
    tellOwedActiveApplication();
    auto set = screen();
    if (!mDelegate->shouldQueryMouseOnDisplay(set)) return false;
    mClientNeedsCursorPosUpdate = false;
    bool visible = mDelegate->mouseCursorVisible();
    Point location = mDelegate->getMouseLocation();
    {
        std::lock_guard lock(mFieldsLock);
        mMouseVisible = visible;
        mMouseLocation = location;
    }
    Point origin = set ? set->scaleCorrectedDisplayBounds().origin : Point();
    const SentCursorPosition now{uint16_t(int16_t(wireCoordinate(location.x)) - int(std::trunc(origin.x))),
                                 uint16_t(int16_t(wireCoordinate(location.y)) - int(std::trunc(origin.y))), visible,
                                 false, std::chrono::steady_clock::now()};
    // A still cursor costs the viewer nothing: only news, and one repeat of where it came to rest
    // against a lost datagram.
    const bool news = sent.at == std::chrono::steady_clock::time_point{} || now.x != sent.x || now.y != sent.y ||
                      now.visible != sent.visible;
    if (news || (!sent.repeated && now.at - sent.at >= kCursorRepeatInterval)) {
        Bytes datagram;
        writeCursorPositionRect(datagram, now.x, now.y, now.visible);
        sendSidebandDatagram(datagram);
        sent = now;
        sent.repeated = !news;
    }

    const bool imageChanged = mDelegate->mouseCursorChanged();
    if (imageChanged) {
        std::optional<KLTCursor> cursor = mDelegate->mouseCursor();
        if (cursor) {
            if (cursor->isInvisible())
                cursor = iBeamCursor();
            else
                cursor->hotSpot = mDelegate->mouseHotspot();
        }
        std::lock_guard lock(mCursorImageLock);
        mClientNeedsCursorImageUpdate = true;
        mCurrentCursor = std::move(cursor);
    }
    return !sent.repeated || imageChanged;
}

void ScreenServer::addWholeScreenToDirtyRectangles(ViewerConnection& c) {
    if (auto set = screen())
        for (const Rect& bounds : set->arrayOfScreenBounds()) c.encoder->addDirtyRectangle(bounds);
    mClientNeedsCursorPosUpdate = true;
    mClientNeedsCursorImageUpdate = true;
}

void ScreenServer::screenRefreshed(uint32_t count, const Rect* rects) {
    auto c = connection();
    auto set = screen();
    if (!c || !set || state() != ScreenServerState::Streaming) return;
    Rect bounds = set->scaleCorrectedDisplayBounds();
    double scale = set->scale();
    for (uint32_t i = 0; i < count; ++i) {
        Rect part = rects[i].intersection(bounds);
        if (part.isNull() || part.size.width <= 0 || part.size.height <= 0) continue;
        c->encoder->addDirtyRectangle(
            Rect(part.origin.x * scale, part.origin.y * scale, part.size.width * scale, part.size.height * scale));
    }
}

}  // namespace kl
