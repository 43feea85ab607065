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
#include "platform/FolderTrust.h"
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
void closeOpenFolder(int parent, mode_t mode) {
    int fd = ::openat(parent, kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

// The run folder the scope's notification folder is in, made when missing and checked by the folder
// rule: this session's runtime folder (ours alone unless we are root), or the system's.
Result<TrustedFolder> runFolder(NotifyBus::Scope scope) {
    if (scope == NotifyBus::Scope::Session) return paths::ensureRuntimeDir();
    return makeTrustedFolder(paths::systemRunDir(), FolderUse::Shared, 0755);
}

// The notification folder in the checked run folder `parent`, made there first when `make`; its
// descriptor when it is ours or root's and nobody else may change it. One of ours that others may
// write (left so by an earlier version) is closed first when we may make it.
FileDescriptor notifyFolder(int parent, bool make, mode_t mode) {
    if (make && ::mkdirat(parent, kFolderName, mode) != 0 && errno != EEXIST) return {};
    FileDescriptor folder(::openat(parent, kFolderName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!folder || ::fstat(folder.get(), &info) != 0) return {};
    if (!folderChangeableByOthers(folder.get(), info, false)) return folder;
    if (!make || info.st_uid != ::geteuid() || !S_ISDIR(info.st_mode)) return {};
    closeOpenFolder(parent, mode);
    if (::fstat(folder.get(), &info) != 0 || folderChangeableByOthers(folder.get(), info, false)) return {};
    return folder;
}

}  // namespace

std::filesystem::path NotifyBus::folder(Scope scope) {
    return (scope == Scope::System ? paths::systemRunDir() : paths::runtimeDir()) / kFolderName;
}

bool NotifyBus::post(std::string_view name, Scope scope, std::string_view payload) {
    if (!isPlainName(name)) return false;
    auto above = runFolder(scope);
    if (!above) return false;
    FileDescriptor notifications = notifyFolder(above->fd(), true, folderMode(folder(scope)));
    return notifications && writeFileAtomicallyAt(notifications.get(), std::string(name), payload, 0644).ok();
}

NotifyBus::Observer::Observer(std::string name, Scope scope, std::function<void(Task)> executor,
                              std::function<void()> callback, std::function<void(CatchUpStep)> step)
    : name_(std::move(name)),
      executor_(std::move(executor)),
      callback_(std::make_shared<std::function<void()>>(std::move(callback))),
      step_(std::move(step)) {
    if (!isPlainName(name_)) return;
    // The folder is awaited in a run folder nobody else can change.
    auto above = runFolder(scope);
    if (!above) return;
    parent_ = std::move(above.value().descriptor);
    // Made here when this process may make it (a session's, or root's).
    (void)notifyFolder(parent_.get(), true, folderMode(folder(scope)));
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_ < 0 || wake_ < 0 || !watch(nullptr)) {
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

bool NotifyBus::Observer::watch(std::vector<char>* events) {
    // The folder above first, so that a folder made from now on is told whatever the look finds.
    // A mode change tells of a folder that was open to others and is closed now.
    if (parentWatch_ < 0) {
        parentWatch_ = ::inotify_add_watch(inotify_, parent_.procPath().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
        if (parentWatch_ < 0) return false;
    }
    FileDescriptor folder = notifyFolder(parent_.get(), false, 0);
    if (!folder) return true;
    const bool postedBefore = events && posted(folder.get());
    if (events && step_) step_(CatchUpStep::Looked);
    // A post renames its file into place (IN_MOVED_TO); a plain rewrite closes it (IN_CLOSE_WRITE).
    const int watch = ::inotify_add_watch(inotify_, folder.procPath().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
    // A folder that went (or was replaced) since it was opened would never tell of its end: the
    // watch above tells of the next one instead.
    struct stat opened{}, there{};
    if (watch < 0 || ::fstat(folder.get(), &opened) != 0 ||
        ::fstatat(parent_.get(), kFolderName, &there, AT_SYMLINK_NOFOLLOW) != 0 || opened.st_dev != there.st_dev ||
        opened.st_ino != there.st_ino) {
        if (watch >= 0) ::inotify_rm_watch(inotify_, watch);
        return true;
    }
    folderWatch_ = watch;
    ::inotify_rm_watch(inotify_, parentWatch_);
    parentWatch_ = -1;
    if (events) {
        if (step_) step_(CatchUpStep::Watched);
        catchUp(folder.get(), postedBefore, *events);
    }
    // The descriptor is closed here: while it is open, a removed folder is not told gone.
    return true;
}

void NotifyBus::Observer::notify() {
    auto callback = callback_;
    executor_([callback] { (*callback)(); });
}

bool NotifyBus::Observer::posted(int folder) const {
    struct stat info{};
    return ::fstatat(folder, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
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
void NotifyBus::Observer::catchUp(int folder, bool postedBefore, std::vector<char>& events) {
    const bool postedAfter = posted(folder);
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
            if (event.wd == folderWatch_ && folderWatch_ >= 0 && (event.mask & IN_IGNORED)) {
                // The folder went: wait for the next one, which may be there already.
                folderWatch_ = -1;
                watch(&events);
            } else if (event.wd == folderWatch_ && folderWatch_ >= 0 && named == name_) {
                notify();
            } else if (event.wd == parentWatch_ && parentWatch_ >= 0 && named == kFolderName && folderWatch_ < 0) {
                watch(&events);
            }
        }
    }
}

}  // namespace kl
