// The screen server streaming to a viewer on a real X server: the viewer's framebuffer follows the
// screen, an update request during a reconfiguration is answered at once with the empty update,
// the cursor travels on the output sideband and in the update (an invisible one as the I-beam),
// and every cursor record an update counts is written; queued refreshes wait for the next batch;
// the display information names each display.
#include <cstdlib>

#include "ScreenServerTestSupport.h"
#include "foundation/KLTLogging.h"
#include "screen/CreateImageBufferForRect.h"
#include "screen/wire/TestPictures.h"
#include "screen/server/IBeamCursor.h"

namespace kl::test {
namespace {

TestPicture captureScreen(uint32_t displayID) {
    Size size;
    uint8_t* pixels = CreateImageBufferForRect(nullptr, displayID, &size, 1.0, Rect(0, 0, kScreenWidth, kScreenHeight));
    if (!pixels) return {};
    TestPicture picture{kScreenWidth, kScreenHeight,
                        std::vector<uint8_t>(pixels, pixels + size_t(kScreenWidth) * kScreenHeight * 4)};
    std::free(pixels);
    return picture;
}

struct StreamFixture : testing::Test {
    void SetUp() override {
        KL_REQUIRE_SHARED_XVFB();
        harness = std::make_unique<ServerHarness>(std::chrono::milliseconds(5000), 0, 0, false, cursorImages);
        ASSERT_TRUE(harness->started);
        viewer = std::make_unique<TestViewer>(harness->server->port());
        ASSERT_TRUE(viewer->connected());
        ASSERT_TRUE(viewer->waitUntil([](auto& s) { return s.helloReceived; }));
    }
    void TearDown() override {
        viewer.reset();
        harness.reset();
    }
    bool stream() {
        return viewer->handshake(fullHandshake(7)) &&
               waitFor([&] { return harness->state() == ScreenServerState::Streaming; });
    }
    std::unique_ptr<ServerHarness> harness;
    std::unique_ptr<TestViewer> viewer;
    bool cursorImages = true;  // a test that wants none says so before SetUp
};

// A delegate that never makes a cursor image, from before the server starts: the server takes
// its first image as it starts, so switching images off later would race that.
struct NoCursorImageStreamFixture : StreamFixture {
    NoCursorImageStreamFixture() { cursorImages = false; }
};

TEST_F(StreamFixture, ViewerFramebufferFollowsTheScreen) {
    Client client;
    ASSERT_TRUE(client.connected());
    client.drawTestDesktop(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(stream());
    ASSERT_TRUE(viewer->requestUntilQuiet());
    auto set = harness->server->screen();
    ASSERT_TRUE(set);
    ASSERT_EQ(set->displays().size(), 1u);
    const uint32_t displayID = (*set->displays().begin())->displayID();
    auto psnrNow = [&] {
        TestPicture screen = captureScreen(displayID);
        return viewer->with([&](auto& s) { return psnr(s.framebuffer().picture().pixels, kScreenWidth, 0, 0, screen); });
    };
    // The desktop was drawn before the viewer came: once the stream is quiet, the first whole
    // picture is the screen's, with no further update.
    EXPECT_GE(psnrNow(), 35.0);

    // A later drawing's damage reports may come after a quiet update (a busy X server): the
    // viewer's picture as close to the screen's as it comes within a hundred more updates.
    auto qualityOnceFollowed = [&] {
        double quality = psnrNow();
        for (int i = 0; i < 100 && quality < 35.0; ++i) {
            if (!viewer->requestUpdate()) return 0.0;
            quality = psnrNow();
        }
        return quality;
    };

    // An X client's drawing reaches the viewer through the damage reports.
    client.fill(100, 120, 200, 150, 0x3366CC);
    client.drawPattern(380, 40, 160, 90);
    EXPECT_GE(qualityOnceFollowed(), 35.0);
    viewer->with([](viewer::ViewerUpdateStream& s) {
        EXPECT_FALSE(s.failed()) << s.failure();
        EXPECT_EQ(s.lastDesignation, 0x28);
        EXPECT_EQ(s.displayCount, 1);
        EXPECT_EQ(s.sectionsOpened, s.sectionsClosed);
        EXPECT_GT(s.sectionsClosed, 0);
        EXPECT_EQ(s.windowCount, 0u);
        EXPECT_TRUE(s.cursorImage.has_value());
        return 0;
    });
}

TEST(ScreenServerHandshakes, OlderViewersStreamWithoutResolutionChanges) {
    KL_REQUIRE_SHARED_XVFB();
    struct Case {
        uint8_t major, minor, sub;
        size_t length;
        bool toldTheSize;
    } cases[] = {{0, 0, 0, 5, false}, {1, 1, 1, 105, false}, {1, 1, 2, 109, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "-byte handshake");
        ServerHarness harness;
        TestViewer viewer(harness.server->port());
        ASSERT_TRUE(viewer.waitUntil([](auto& s) { return s.helloReceived; }));
        viewer::ViewerHandshake handshake = fullHandshake(1);
        handshake.major = c.major;
        handshake.minor = c.minor;
        handshake.sub = c.sub;
        auto bytes = viewer::handshakeBytes(handshake);
        ASSERT_EQ(bytes.size(), c.length);
        ASSERT_TRUE(viewer.send(bytes));
        ASSERT_TRUE(waitFor([&] { return harness.state() == ScreenServerState::Streaming; }));
        ASSERT_TRUE(viewer.requestUntilQuiet());
        viewer.with([&](viewer::ViewerUpdateStream& s) {
            EXPECT_FALSE(s.failed()) << s.failure();
            EXPECT_GT(s.records.size(), 0u);
            EXPECT_EQ(s.resolutionWidth, c.toldTheSize ? kScreenWidth : 0);
            return 0;
        });
    }
}

TEST_F(StreamFixture, UpdateDuringAReconfigurationIsTheEmptyUpdate) {
    ASSERT_TRUE(stream());
    ASSERT_TRUE(viewer->requestUntilQuiet());
    auto before = viewer->with([](auto& s) { return std::tuple(s.updatesCompleted, s.records.size(), s.sectionsClosed); });
    bool answered = false;
    harness->server->withFrameBufferLocked([&] { answered = viewer->requestUpdate(); });
    ASSERT_TRUE(answered);
    viewer->with([&](viewer::ViewerUpdateStream& s) {
        EXPECT_EQ(s.lastDesignation, 0x20);
        EXPECT_EQ(s.updatesCompleted, std::get<0>(before) + 1);
        EXPECT_EQ(s.records.size(), std::get<1>(before));
        EXPECT_EQ(s.sectionsClosed, std::get<2>(before));
        return 0;
    });
    EXPECT_EQ(harness->state(), ScreenServerState::Streaming);
    ASSERT_TRUE(viewer->requestUpdate());
    EXPECT_EQ(viewer->with([](auto& s) { return s.lastDesignation; }), 0x28);
}

TEST_F(StreamFixture, CursorTravelsOnTheSidebandAndAnInvisibleOneAsTheIBeam) {
    Client client;
    ASSERT_TRUE(client.connected());
    client.showCursorWindow(200, 150, 100, 100, 16, 2, 3, /*blank=*/false);  // pointer at (250, 200)
    ASSERT_TRUE(stream());
    ASSERT_TRUE(waitFor([&] { return harness->sideband.last().x == 250; }));
    // A cursor at rest is sent once more (against a lost datagram), then no more while it stays
    // still, though the tick looks 120 times a second.
    ASSERT_TRUE(waitFor([&] { return harness->sideband.sameInARow() >= 2; }));
    const int settled = harness->sideband.cursorDatagrams();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(harness->sideband.cursorDatagrams(), settled);
    EXPECT_EQ(harness->sideband.sameInARow(), 2);
    EXPECT_EQ(harness->sideband.unreadable(), 0);
    viewer::SidebandDatagram last = harness->sideband.last();
    EXPECT_EQ(last.x, 250);
    EXPECT_EQ(last.y, 200);
    EXPECT_TRUE(last.visible);
    // A move is sent at once.
    Client elsewhere;
    elsewhere.showCursorWindow(400, 300, 100, 100, 16, 2, 3, /*blank=*/false);  // pointer at (450, 350)
    EXPECT_TRUE(waitFor([&] { return harness->sideband.last().x == 450 && harness->sideband.last().y == 350; }));
    EXPECT_GT(harness->sideband.cursorDatagrams(), settled);

    // The stripe cursor arrives with its hot spot...
    ASSERT_TRUE(viewer->requestUntilQuiet());
    ASSERT_TRUE(viewer->waitUntil([](auto& s) { return s.cursorImage && s.cursorImage->width == 16; }));
    EXPECT_EQ(viewer->with([](auto& s) { return std::pair(s.cursorHotX, s.cursorHotY); }), std::pair(2, 3));

    // ...and a blank one as the I-beam, once an update follows the change.
    Client blank;
    blank.showCursorWindow(320, 240, 100, 100, 16, 8, 8, /*blank=*/true);
    const KLTCursor beam = iBeamCursor();
    bool arrived = false;
    for (int i = 0; i < 100 && !arrived; ++i) {
        ASSERT_TRUE(viewer->requestUpdate());
        arrived = viewer->with([&](auto& s) {
            return s.cursorImage && s.cursorImage->width == beam.width && s.cursorImage->height == beam.height;
        });
    }
    EXPECT_TRUE(arrived);
    EXPECT_EQ(viewer->with([](auto& s) { return std::pair(s.cursorHotX, s.cursorHotY); }),
              std::pair(int(beam.hotSpot.x), int(beam.hotSpot.y)));
}

TEST_F(NoCursorImageStreamFixture, EveryCountedCursorRecordIsWrittenEvenWithoutAnImage) {
    // A cursor change since the connection began: the next update counts an image record.
    Client client;
    client.showCursorWindow(10, 10, 50, 50, 12, 1, 1, false);
    ASSERT_TRUE(stream());
    ASSERT_TRUE(viewer->requestWholeUpdate());
    viewer->with([](viewer::ViewerUpdateStream& s) {
        EXPECT_FALSE(s.failed()) << s.failure();
        EXPECT_EQ(s.pendingBytes(), 0u);
        bool placeholder = false;
        for (const auto& r : s.records) {
            EXPECT_NE(r.encoding, 3) << "no cursor image can be made";
            placeholder |= r.encoding == 2 && r.x == 0 && r.y == 0 && r.w == 0 && r.h == 0 && r.length == 0;
        }
        EXPECT_TRUE(placeholder);
        return 0;
    });
    // The stream stays in step: the next update reads cleanly too.
    ASSERT_TRUE(viewer->requestUpdate());
    EXPECT_FALSE(viewer->with([](auto& s) { return s.failed(); }));
}

TEST_F(StreamFixture, QueuedRefreshesWaitForTheNextBatchAndAFlushDropsThem) {
    ASSERT_TRUE(stream());
    ASSERT_TRUE(viewer->requestUntilQuiet());
    auto tilesOfNextUpdate = [&] {
        size_t before = viewer->with([](auto& s) { return s.records.size(); });
        EXPECT_TRUE(viewer->requestUpdate());
        return viewer->with([&](auto& s) {
            return std::count_if(s.records.begin() + long(before), s.records.end(),
                                 [](const auto& r) { return r.encoding == 4 || r.encoding == 14; });
        });
    };
    const Rect area(100, 100, 64, 64);
    harness->server->enqueueRefreshes(1, &area);
    EXPECT_EQ(tilesOfNextUpdate(), 0) << "held back until the next refresh batch";
    harness->onLoop([&] { harness->server->feedQueuedRefreshes(); });
    EXPECT_GT(tilesOfNextUpdate(), 0);

    ASSERT_TRUE(viewer->requestUntilQuiet());
    harness->server->enqueueRefreshes(1, &area);
    harness->onLoop([&] { harness->server->flushRectangleUpdates(); });
    EXPECT_EQ(tilesOfNextUpdate(), 0) << "replayed, then dropped with the encoder's rectangles";
}

TEST_F(StreamFixture, DisplayInfoNamesEachDisplayOfTheSet) {
    const LogSink previous = logSink();
    setLogSink(LogSink::Memory);
    clearMemoryLog();
    harness->server->dumpDisplayInfo();
    EXPECT_TRUE(memoryLogContains("dumpDisplayInfo: no display set"));
    ASSERT_TRUE(stream());
    harness->server->dumpDisplayInfo();
    auto set = harness->server->screen();
    ASSERT_TRUE(set);
    for (const auto& display : set->displays()) EXPECT_TRUE(memoryLogContains("dumpDisplayInfo: " + display->description()));
    setLogSink(previous);
}

}  // namespace
}  // namespace kl::test
