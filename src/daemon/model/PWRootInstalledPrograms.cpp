#include "daemon/model/PWRootInstalledPrograms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "daemon/model/PWTracingRightsAdvice.h"
#include "foundation/KLTLogging.h"
#include "platform/Files.h"

namespace kl {

namespace {

// A status file is a few kilobytes.
constexpr size_t kMaxStatusBytes = 64 * 1024;

bool rootOwnedAndClosed(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    void reset(int descriptor) {
        if (fd >= 0) ::close(fd);
        fd = descriptor;
    }
};

}  // namespace

std::string whyNotRootInstalled(const std::filesystem::path& exeLink, const std::string& path) {
    // The file the process runs, whatever its name says now.
    Descriptor program(::open(exeLink.c_str(), O_PATH | O_CLOEXEC));
    struct stat file{};
    if (program.fd < 0 || ::fstat(program.fd, &file) != 0) return "its program cannot be opened";
    if (!S_ISREG(file.st_mode)) return "its program is not a regular file";
    if (!rootOwnedAndClosed(file)) return "its program is not root's, or others may change it";

    // The folders from "/" down, each opened without following a link and looked at as opened.
    const std::filesystem::path where(path);
    if (!where.is_absolute() || !where.has_filename()) return "its program has no absolute path";
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string name;
    for (auto part = std::next(where.begin()); part != where.end(); ++part) {
        struct stat info{};
        if (folder.fd < 0 || ::fstat(folder.fd, &info) != 0) return "a folder of its path cannot be opened";
        if (!S_ISDIR(info.st_mode) || !rootOwnedAndClosed(info))
            return "a folder of its path is not root's, or others may change it";
        name = part->string();
        if (name.empty() || name == "." || name == "..") return "its path is not plain";
        if (std::next(part) == where.end()) break;
        folder.reset(::openat(folder.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    // The file at that path is the one the process runs (not replaced, deleted or mounted over).
    struct stat atPath{};
    if (::fstatat(folder.fd, name.c_str(), &atPath, AT_SYMLINK_NOFOLLOW) != 0 || atPath.st_dev != file.st_dev ||
        atPath.st_ino != file.st_ino) {
        return "the file at its path is not the program it runs";
    }
    return {};
}

std::optional<std::pair<uid_t, uid_t>> processUids(std::string_view status) {
    constexpr std::string_view key = "Uid:";
    while (!status.empty()) {
        size_t end = status.find('\n');
        std::string_view line = status.substr(0, end);
        status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
        if (!line.starts_with(key)) continue;
        // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
        uid_t ids[2] = {};
        const char* at = line.data() + key.size();
        const char* const stop = line.data() + line.size();
        for (uid_t& id : ids) {
            while (at < stop && (*at == '\t' || *at == ' ')) ++at;
            auto [next, error] = std::from_chars(at, stop, id);
            if (error != std::errc() || next == at || (next < stop && *next != '\t' && *next != ' ')) return std::nullopt;
            at = next;
        }
        return std::pair{ids[0], ids[1]};
    }
    return std::nullopt;
}

void PWRootInstalledPrograms::scanStarted() {
    rightsChecked_ = false;
    if (servedUser_) scanUser_ = servedUser_();
}

std::string PWRootInstalledPrograms::whyNotServedUser(const std::filesystem::path& exeLink) const {
    if (!servedUser_) return {};
    if (!scanUser_) return "this machine serves no desktop user";
    auto status = readFile(exeLink.parent_path() / "status", kMaxStatusBytes);
    auto uids = status ? processUids(*status) : std::nullopt;
    if (!uids) return "its user cannot be read";
    if (uids->first != *scanUser_ || uids->second != *scanUser_) {
        return "it runs as user " + std::to_string(uids->second) + ", not the desktop user this machine serves (" +
               std::to_string(*scanUser_) + ")";
    }
    return {};
}

bool PWRootInstalledPrograms::admits(uint64_t pid, const std::filesystem::path& exeLink, const std::string& path) {
    std::string why = whyNotRootInstalled(exeLink, path);
    if (why.empty()) why = whyNotServedUser(exeLink);
    if (why.empty()) return true;
    Refusal refusal{pid, path, why};
    if (!logged_.count(refusal)) {
        KLLog(kKLTLoggingLevelError, "Not offering the services of process %llu (%s): %s",
              static_cast<unsigned long long>(pid), path.c_str(), why.c_str());
        logged_.insert(refusal);
    }
    seen_.insert(std::move(refusal));
    return false;
}

void PWRootInstalledPrograms::scanEnded() {
    logged_.swap(seen_);
    seen_.clear();
}

void PWRootInstalledPrograms::programHidden() {
    if (hiddenLogged_ || rightsChecked_) return;
    rightsChecked_ = true;
    const ProcessTracingRights rights = processTracingRights();
    if (rights.traceCapability) return;
    hiddenLogged_ = true;
    KLLog(kKLTLoggingLevelError,
          "Other users' service programs, the screen service among them, are not offered: the daemon may not see "
          "which program another user's process runs; %s",
          tracingRightsAdvice(rights).c_str());
}

}  // namespace kl
