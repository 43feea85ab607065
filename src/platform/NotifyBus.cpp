#include "platform/NotifyBus.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Paths.h"

namespace kl {

namespace {

constexpr const char* kFolderName = "portweaver-notify";

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The system folder is for every user to read; a session's for its user alone (root's session
// folder is the system's).
mode_t folderMode(const std::filesystem::path& folder) {
    return folder == NotifyBus::folder(NotifyBus::Scope::System) ? 0755 : 0700;
}

// Removes the folder `name` in parent, which nobody else can change, with everything in it, never
// following a link. Each folder is made ours and closed before it is listed, so that its owner can
// add nothing more while it is emptied; the walk holds one folder at a time and climbs back by
// "..", which nobody can move once the folders on the way are ours, so no depth of nesting runs
// out of descriptors or stack.
void removeTree(int parent, const char* name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> below;  // the folders from `name` down to fd
    while (fd >= 0) {
        [[maybe_unused]] int owned = ::fchown(fd, ::geteuid(), ::getegid());
        ::fchmod(fd, 0700);
        std::optional<std::string> nonEmpty;
        if (DIR* dir = ::fdopendir(::dup(fd))) {
            ::rewinddir(dir);  // the duplicate shares the offset of an earlier listing
            while (dirent* entry = ::readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
                // A file or link goes as it is; a folder is refused by unlink and goes when empty.
                if (::unlinkat(fd, entry->d_name, 0) == 0 || errno != EISDIR) continue;
                if (::unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0 || (errno != ENOTEMPTY && errno != EEXIST)) continue;
                nonEmpty = entry->d_name;
                break;
            }
            ::closedir(dir);
        }
        if (nonEmpty) {
            const int child = ::openat(fd, nonEmpty->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) break;  // cannot go further: what is left stays
            ::close(fd);
            fd = child;
            below.push_back(std::move(*nonEmpty));
            continue;
        }
        if (below.empty()) break;
        const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = up;
        // A folder that stays when emptied (something in it would not go) is not walked again.
        if (fd < 0 || ::unlinkat(fd, below.back().c_str(), AT_REMOVEDIR) != 0) break;
        below.pop_back();
    }
    if (fd >= 0) ::close(fd);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// An earlier version left the system folder open to every user (sticky, like /tmp): the folder is
// closed, and what others left there goes, their folders with all they hold.
void closeOpenFolder(const std::filesystem::path& folder, mode_t mode) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (::fchmod(fd, mode) == 0) {
        if (DIR* dir = ::fdopendir(::dup(fd))) {
            while (dirent* entry = ::readdir(dir)) {
                struct stat info{};
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
                if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid == ::geteuid()) continue;
                if (S_ISDIR(info.st_mode))
                    removeTree(fd, entry->d_name);
                else
                    ::unlinkat(fd, entry->d_name, 0);
            }
            ::closedir(dir);
        }
    }
    ::close(fd);
}

// The event at `at` in what was read from an inotify descriptor, with its name (padded with NULs
// to its length); at moves past it. False at the end.
bool nextEvent(const std::vector<char>& events, size_t& at, inotify_event& event, std::string& name) {
    if (at + sizeof(inotify_event) > events.size()) return false;
    std::memcpy(&event, events.data() + at, sizeof event);
    if (event.len > events.size() - at - sizeof(inotify_event)) return false;
    const char* start = events.data() + at + sizeof(inotify_event);
    name.assign(start, ::strnlen(start, event.len));
    at += sizeof(inotify_event) + event.len;
    return true;
}

// Ours or root's; when others may write it, only with the sticky bit (as /tmp), so that nobody can
// put another folder in the place of one of ours.
bool trustedParent(const std::filesystem::path& parent) {
    struct stat info{};
    if (::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
}

// The folder, made when missing; true when it is ours (or root's), nobody else may write it, and
// it sits in a folder nobody else can change (a session folder under /tmp that another user made
// first is not ours to use).
bool ensureFolder(const std::filesystem::path& folder) {
    const mode_t mode = folderMode(folder);
    std::error_code error;
    // A user's session folder is made (or found) theirs alone, never taken as another user left it.
    if (mode == 0700 && !paths::isPrivileged()) {
        if (!paths::ensureRuntimeDir()) return false;
    } else {
        std::filesystem::create_directories(folder.parent_path(), error);
    }
    if (!trustedParent(folder.parent_path())) return false;
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
    struct stat info{};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;  // another user's: not ours to trust
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    if (info.st_uid != ::geteuid()) return false;
    closeOpenFolder(folder, mode);
    return ::stat(folder.c_str(), &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::filesystem::path NotifyBus::folder(Scope scope) {
    return (scope == Scope::System ? paths::systemRunDir() : paths::runtimeDir()) / kFolderName;
}

bool NotifyBus::post(std::string_view name, Scope scope, std::string_view payload) {
    if (!isPlainName(name)) return false;
    std::filesystem::path dir = folder(scope);
    if (!ensureFolder(dir)) return false;
    return bool(writeFileAtomically(dir / std::string(name), payload, 0644));
}

NotifyBus::Observer::Observer(std::string name, Scope scope, std::function<void(Task)> executor,
                              std::function<void()> callback)
    : name_(std::move(name)),
      folder_(folder(scope)),
      executor_(std::move(executor)),
      callback_(std::make_shared<std::function<void()>>(std::move(callback))) {
    if (!isPlainName(name_)) return;
    // Made here when this process may make it (a session's, or root's); otherwise awaited, in a
    // folder nobody else can change.
    (void)ensureFolder(folder_);
    if (!trustedParent(folder_.parent_path())) return;
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_ < 0 || wake_ < 0 || !watchFolder()) {
        if (inotify_ >= 0) ::close(inotify_);
        if (wake_ >= 0) ::close(wake_);
        inotify_ = wake_ = -1;
        return;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

NotifyBus::Observer::~Observer() {
    if (thread_.joinable()) {
        thread_.request_stop();
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    // Closed only after the thread that polls them has ended.
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
}

bool NotifyBus::Observer::watchFolder() {
    // A post renames its file into place (IN_MOVED_TO); a plain rewrite closes it (IN_CLOSE_WRITE).
    auto addFolderWatch = [this] {
        folderWatch_ = ::inotify_add_watch(inotify_, folder_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
        if (folderWatch_ >= 0 && parentWatch_ >= 0) {
            ::inotify_rm_watch(inotify_, parentWatch_);
            parentWatch_ = -1;
        }
        return folderWatch_ >= 0;
    };
    if (addFolderWatch()) return true;
    // Not there yet: the folder above tells when it is made (and it may have been made meanwhile).
    parentWatch_ = ::inotify_add_watch(inotify_, folder_.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (parentWatch_ < 0) return false;
    addFolderWatch();
    return true;
}

void NotifyBus::Observer::notify() {
    auto callback = callback_;
    executor_([callback] { (*callback)(); });
}

bool NotifyBus::Observer::posted() const {
    struct stat info{};
    return ::lstat((folder_ / name_).c_str(), &info) == 0;
}

// Appends what is queued: one read's worth, or (all) everything.
void NotifyBus::Observer::readQueued(std::vector<char>& events, bool all) {
    char buffer[4096];
    for (ssize_t length; (length = ::read(inotify_, buffer, sizeof buffer)) > 0;) {
        events.insert(events.end(), buffer, buffer + length);
        if (!all) break;
    }
}

// A post that came before the folder's new watch has no event of its own: the look before the
// watch tells of one. A post that the look after the watch sees has one only when it came after
// the watch, and then that event is queued already: what is queued now tells which.
void NotifyBus::Observer::catchUp(bool postedBefore, std::vector<char>& events) {
    const bool postedAfter = posted();
    const size_t from = events.size();
    readQueued(events, true);
    bool afterHasEvent = false;
    inotify_event event;
    std::string named;
    for (size_t at = from; nextEvent(events, at, event, named);)
        afterHasEvent |= event.wd == folderWatch_ && named == name_;
    if (postedBefore || (postedAfter && !afterHasEvent)) notify();
}

void NotifyBus::Observer::run(std::stop_token stop) {
    std::vector<char> events;
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        events.clear();
        readQueued(events, false);
        // A catch-up appends what it drained, to be handled after what came before it.
        inotify_event event;
        std::string named;
        for (size_t at = 0; nextEvent(events, at, event, named);) {
            if (event.wd == folderWatch_ && (event.mask & IN_IGNORED)) {
                // The folder went: wait for the next one.
                folderWatch_ = -1;
                const bool postedBefore = posted();
                if (watchFolder() && folderWatch_ >= 0) catchUp(postedBefore, events);
            } else if (event.wd == folderWatch_ && named == name_) {
                notify();
            } else if (event.wd == parentWatch_ && parentWatch_ >= 0 && named == kFolderName && folderWatch_ < 0) {
                // A post may have come before the watch did.
                const bool postedBefore = posted();
                if (watchFolder() && folderWatch_ >= 0) catchUp(postedBefore, events);
            }
        }
    }
}

}  // namespace kl
