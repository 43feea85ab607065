// Connections to a local service made as other users, for tests run as root, in a socket folder
// those users can reach.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/ipc/IPCEndpoint.h"
#include "foundation/ipc/IPCWire.h"

namespace kl::test {

// A connection to service made with euid as its effective user (the kernel records the connecting
// thread's credentials; the raw system call changes this thread's alone). -1 when it cannot connect.
inline int connectAs(uid_t euid, const std::string& service) {
    int fd = -1;
    std::thread([&] {
        const uid_t own = ::geteuid();
        if (euid != own && ::syscall(SYS_setresuid, -1, euid, -1) != 0) return;
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, ipc::socketPathForService(service).c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
        if (euid != own) (void)::syscall(SYS_setresuid, -1, own, -1);
    }).join();
    return fd;
}

// Sends a message of one entry, {"from": from}: a connection that has completed a frame may stay
// idle without being closed.
inline bool sendMessage(int fd, const std::string& from) {
    auto frame = ipc::encodeFrame(ipc::FrameKind::Message, 0, Value(Dictionary{{"from", Value(from)}}));
    return frame.ok() && ::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL) == ssize_t(frame->size());
}

// A socket folder in /tmp that every user can reach, named by KLIPC_SOCKET_DIR while it lives.
class SharedSocketFolder {
public:
    SharedSocketFolder() {
        char pattern[] = "/tmp/klipc-users-XXXXXX";
        if (::mkdtemp(pattern)) {
            path_ = pattern;
            ::chmod(pattern, 0755);
            ::setenv(ipc::kSocketDirEnvironment, pattern, 1);
        }
    }
    ~SharedSocketFolder() {
        ::unsetenv(ipc::kSocketDirEnvironment);
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    SharedSocketFolder(const SharedSocketFolder&) = delete;
    SharedSocketFolder& operator=(const SharedSocketFolder&) = delete;
    bool made() const { return !path_.empty(); }

private:
    std::filesystem::path path_;
};

}  // namespace kl::test
