// What a window manager or a user would do to the X server in the tests ($DISPLAY). Xlib stays
// in the .cpp: its macros clash with ordinary names.
#pragma once

#include <string>
#include <vector>

namespace kl::test {

bool focusWindow(unsigned long window);
// Publishes _NET_ACTIVE_WINDOW on the root as a window manager does (0 removes it).
bool setActiveWindowProperty(unsigned long window);

// A client of its own that changes windows as a window manager or a user does; each change is
// done by the server when the call returns.
class WindowActions {
public:
    WindowActions();
    ~WindowActions();
    WindowActions(const WindowActions&) = delete;
    WindowActions& operator=(const WindowActions&) = delete;

    bool connected() const { return display_ != nullptr; }
    void move(unsigned long window, int x, int y);
    void raise(unsigned long window);
    void map(unsigned long window);
    void unmap(unsigned long window);
    void setTitle(unsigned long window, const std::string& title);  // _NET_WM_NAME
    void setCardinal(unsigned long window, const char* property, unsigned long value);
    // A mapped, empty window of parent (the root when 0), as a window manager's frame.
    unsigned long createFrame(unsigned long parent, int x, int y, int width, int height);
    void reparent(unsigned long window, unsigned long parent, int x, int y);
    // The window manager's stacking list on the root, bottom to top.
    void setClientList(const std::vector<unsigned long>& bottomToTop);

private:
    void sync();
    void* display_ = nullptr;  // Display*
};

}  // namespace kl::test
