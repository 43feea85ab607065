// What the screen server, the encoder and the display model ask of the application: the protocol,
// the ports, the cursor and the mouse, the display set, and the screen's wake state. The server
// calls it from its own threads (the viewer's reader, the cursor tick, the global queue that
// activates the display), so an implementation guards what it keeps.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "screen/KLGeometry.h"
#include "screen/KLTCursor.h"

namespace kl {

class KLTDisplaySet;

// Keys of an outbound connection request (connectServerToHostNameWithDictionary).
inline constexpr const char* kConnectToHostName = "connectToHostName";
inline constexpr const char* kConnectUsingTicket = "connectUsingTicket";
inline constexpr const char* kConnectUsingIPTicket = "connectUsingIPTicket";

// Held by a shared pointer: an outbound connection's lookup runs in the background and is dropped
// when its delegate has gone.
class ScreenServerDelegate : public std::enable_shared_from_this<ScreenServerDelegate> {
public:
    virtual ~ScreenServerDelegate() = default;

    virtual int activeProtocol() = 0;
    virtual bool supportsAppInfo() = 0;
    virtual bool isDisplayActive() { return true; }
    virtual bool shouldQueryMouseOnDisplay(const std::shared_ptr<KLTDisplaySet>& display) = 0;
    virtual bool mouseCursorVisible() = 0;
    // True when the cursor image changed since the previous question.
    virtual bool mouseCursorChanged() = 0;
    virtual std::optional<KLTCursor> mouseCursor() = 0;
    virtual Point mouseHotspot() = 0;
    // Global coordinates, origin at the primary display's top-left corner.
    virtual Point getMouseLocation() = 0;
    // Blocks the calling thread until the pointer may have moved or the cursor changed, wake (a
    // descriptor) became readable, or timeout passed. False at once when this delegate hears no
    // such news: the caller then looks at the pointer at its own resting pace.
    virtual bool waitForPointerNews(std::chrono::milliseconds /*timeout*/, int /*wake*/) { return false; }

    virtual uint16_t mainDataTrafficPort() = 0;
    virtual uint16_t clientSidebandPort() = 0;
    virtual uint16_t serverSidebandPort() = 0;

    // The display set to stream (mode numbers from the viewer's capabilities); null when none.
    virtual std::shared_ptr<KLTDisplaySet> enableDisplayWithDisplayModes(const std::vector<int>& modes) = 0;
    virtual void disableDisplay() {}
    // The frontmost application's process id (0 when unknown), and the report that it changed.
    virtual int64_t activeApplicationPID() { return 0; }
    virtual void applicationSwitched(int64_t processID) {}
    virtual void wakeScreen() {}
    virtual void restoreScreenState() {}
    // Resets the system's idle timer (every update request).
    virtual void removeScreenSaver() {}

    // Connecting the server out to a viewer's host; nothing in the service does. The two plain
    // connecting calls are for a delegate that connects out: here they fail an assertion.
    virtual void connectServerToHostName(const std::string& hostName);
    virtual void connectServerToHostName(const std::string& hostName, const std::string& deviceName);
    // Packs the three into a request and runs connectServerToHostNameWithDictionary in the
    // background (on a thread of its own, in turn with the other requests).
    void connectServerToHostName(const std::string& hostName, const Value& ticket, const Value& ipTicket);
    // Looks the request's host name up for IPv4 and IPv6 and connects, with the host name as the
    // device name, to its first IPv4 address, else to its first IPv6 one; a name that resolves to
    // neither is logged and dropped. Blocks for as long as the lookup takes.
    void connectServerToHostNameWithDictionary(const Dictionary& request);
    // Connects to the address a peer's ticket carries (IPv4 or IPv6) as device "Other".
    void connectServerToPeerWithTicket(const sockaddr_storage& ticket);
};

}  // namespace kl
