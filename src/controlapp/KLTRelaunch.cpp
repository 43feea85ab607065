#include "controlapp/KLTRelaunch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/KLTLogging.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderTrust.h"
#include "platform/Paths.h"

extern char** environ;

namespace kl {

namespace {

bool copyAll(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        for (ssize_t written = 0; written < n;) {
            ssize_t m = ::write(to, buffer + written, size_t(n - written));
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) return false;
            written += m;
        }
    }
}

// The copy, written in folder through its descriptor and opened again for reading only through the
// descriptor it was written by (so it is the same file); the writing one is closed, as a program
// open for writing cannot be run.
FileDescriptor writeCopy(const std::filesystem::path& tool, const TrustedFolder& folder, std::string& why) {
    FileDescriptor source(::open(tool.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) {
        why = "cannot open " + tool.string() + ": " + std::strerror(errno);
        return {};
    }
    FileDescriptor copy(::openat(folder.fd(), kRelaunchToolName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!copy || !copyAll(source.get(), copy.get()) || ::fchmod(copy.get(), 0700) != 0) {
        why = "cannot copy the tool into " + folder.path.string() + ": " + std::strerror(errno);
        return {};
    }
    FileDescriptor readable(::open(copy.procPath().c_str(), O_RDONLY | O_CLOEXEC));
    if (!readable) why = "cannot open the copy again: " + std::string(std::strerror(errno));
    return readable;
}

}  // namespace

bool startRelaunchTool(const std::filesystem::path& bundle, pid_t pid) {
    // The runtime folder and every folder above it must be only this user's (or root's) to
    // change, and the copy is made and started through the descriptors that were checked: whoever
    // could swap a folder on the way could put another program in the place of the copy.
    auto runtime = paths::ensureRuntimeDir();
    if (!runtime) {
        KLLog(kKLTLoggingLevelError, "Relaunch: %s", runtime.error().description().c_str());
        return false;
    }
    // A fresh folder of its own: a fixed name could have been prepared by someone else.
    auto folder = makeUniqueFolder(*runtime, "portweaver-relaunch-");
    if (!folder) {
        KLLog(kKLTLoggingLevelError, "Relaunch: %s", folder.error().description().c_str());
        return false;
    }
    const std::filesystem::path copyPath = folder->path / kRelaunchToolName;
    auto removeCopy = [&] {
        ::unlinkat(folder->fd(), kRelaunchToolName, 0);
        ::unlinkat(runtime->fd(), folder->path.filename().c_str(), AT_REMOVEDIR);
    };
    std::string why;
    FileDescriptor copy = writeCopy(bundle / "libexec" / kRelaunchToolName, *folder, why);
    if (!copy) {
        KLLog(kKLTLoggingLevelError, "Relaunch: %s", why.c_str());
        removeCopy();
        return false;
    }
    // Run as the open file it is, by the name /proc gives its descriptor, which the child still has
    // when the kernel looks the name up (close-on-exec closes it only once the program is loaded).
    // The tool needs no path of its own: it is told the bundle's.
    std::string program = copy.procPath(), shownName = copyPath.string(), bundleArg = bundle.string(),
                pidArg = std::to_string(pid);
    char* args[] = {shownName.data(), bundleArg.data(), pidArg.data(), nullptr};
    pid_t child = -1;
    const int error = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, args, environ);
    // Once it runs, its file is no longer needed: nothing is left behind in the runtime folder.
    removeCopy();
    if (error != 0) {
        KLLog(kKLTLoggingLevelError, "Relaunch: cannot start the tool: %s", std::strerror(error));
        return false;
    }
    return true;
}

}  // namespace kl
