#include "platform/FileChangeWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kl {
namespace {

// What changes a watched file or its folder: an entry made, written, replaced or removed, and the
// folder itself going.
constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FileChangeWatch::FileChangeWatch(std::vector<std::filesystem::path> files)
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& file : files) {
        const auto folder = file.parent_path();
        auto found = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == folder; });
        if (found == folders_.end()) found = folders_.insert(folders_.end(), Folder{folder, {}, -1, {}});
        found->names.push_back(file.filename().string());
    }
}

FileChangeWatch::~FileChangeWatch() {
    if (inotify_ >= 0) ::close(inotify_);
}

bool FileChangeWatch::watchFolders() {
    if (inotify_ < 0) return false;
    for (auto& folder : folders_) {
        if (folder.watch >= 0) continue;
        folder.awaited.clear();
        // The folder itself, or the nearest folder above it that exists.
        for (std::filesystem::path at = folder.path;; at = at.parent_path()) {
            folder.watch = ::inotify_add_watch(inotify_, at.c_str(), kChanges);
            if (folder.watch >= 0) break;
            if (errno != ENOENT || !at.has_relative_path()) return false;
            folder.awaited = at.filename().string();
        }
    }
    return true;
}

void FileChangeWatch::forget(Folder& folder) {
    const int watch = std::exchange(folder.watch, -1);
    // A watch on a folder above may serve another folder too.
    if (std::none_of(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.watch == watch; }))
        ::inotify_rm_watch(inotify_, watch);
}

bool FileChangeWatch::changed() {
    bool changed = std::exchange(first_, false);
    // A watch placed now sees only what comes after it: what came before counts as a change.
    for (const auto& folder : folders_) changed = changed || folder.watch < 0;
    if (!watchFolders()) return true;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t length = ::read(inotify_, events, sizeof events);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) break;  // EAGAIN: nothing (more) happened
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                changed = true;
                continue;
            }
            const std::string name = event->len ? std::string(event->name) : std::string();
            for (auto& folder : folders_) {
                if (folder.watch != event->wd) continue;
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    // The watched folder went: watched again (at its path) at the next test.
                    if (event->mask & IN_IGNORED) folder.watch = -1;
                    else forget(folder);
                    changed = true;
                } else if (!folder.awaited.empty()) {
                    // The way to a missing folder appeared (or changed): watched deeper next time.
                    if (name == folder.awaited) {
                        forget(folder);
                        changed = true;
                    }
                } else if (std::find(folder.names.begin(), folder.names.end(), name) != folder.names.end()) {
                    changed = true;
                }
            }
        }
    }
    // Folders whose watch went are watched again now: the caller reads after this returns, so
    // what changes from here on is seen by the next test.
    if (changed && !watchFolders()) return true;
    return changed;
}

}  // namespace kl
