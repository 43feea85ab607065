// One input sideband socket: a UDP socket bound to one loopback address of the service (held from
// the service's start, so no other program can take the port before a viewer comes), and a reader
// thread that hands every datagram on with its sender's address and the socket's own.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

namespace kl {

class InputSideband {
public:
    using Handler =
        std::function<void(std::span<const uint8_t>, const sockaddr_storage& from, const sockaddr_storage& to)>;

    // Binds local's address with port (0: a free one) and starts reading; null when it cannot bind.
    static std::unique_ptr<InputSideband> open(const sockaddr_storage& local, uint16_t port, Handler handler);
    ~InputSideband();  // wakes and joins the reader, then closes the socket
    InputSideband(const InputSideband&) = delete;
    InputSideband& operator=(const InputSideband&) = delete;

    uint16_t port() const { return port_; }

private:
    InputSideband(int fd, int wake, const sockaddr_storage& bound, Handler handler);
    void run();

    int fd_;
    int wake_;
    sockaddr_storage bound_;
    uint16_t port_;
    Handler handler_;
    std::thread reader_;
};

}  // namespace kl
