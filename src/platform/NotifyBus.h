// NotifyBus: notifications between processes. Posting rewrites a file named after the notification
// in a run folder (the system's, which only root posts to and every user watches, or this
// session's); observers watch that folder with inotify on a thread of their own and get the call on
// the executor they chose. A post carries a short payload; observers that want it read it from the
// file.
//
// No folder of ours is writable by others: the system folder is root's (0755), made by the first
// post (the daemon's at its start); a session folder is its user's (0700). Each is reached through
// the checked descriptor of the run folder above it (FolderTrust.h). An observer that starts
// before its folder exists (a user's program before the daemon's first start) watches the folder
// above for it, and then hears every later post. Each post is delivered once; the posts made while
// the folder was not watched (before it was found, or after it went and came back) are heard as one,
// and when none was there at the look before the watch, as one with a post that lands while the
// watch starts (nothing tells those apart: each post replaces the file).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Executors.h"
#include "platform/FileDescriptor.h"

namespace kl {

class NotifyBus {
public:
    enum class Scope {
        System,   // /run/portweaver-notify: root posts, every user's programs see it
        Session,  // $XDG_RUNTIME_DIR/portweaver-notify: this session's programs
    };

    static std::filesystem::path folder(Scope scope);
    // false when the notification's file could not be written (the name is not a file name, or
    // the folder is not ours to write: the system folder as another user than root).
    static bool post(std::string_view name, Scope scope, std::string_view payload = {});

    // The steps of a catch-up (a folder found, or found again after it went), for tests that land
    // a post between them: Looked once the folder's file was looked at before the new watch,
    // Watched once the watch is on and before the look after it.
    enum class CatchUpStep { Looked, Watched };

    // Watches for posts of one notification until destroyed. The callback runs on executor (the
    // main loop's post, a serial queue's async, ...) once per post that the watch saw. step, when
    // given, is called on the watch thread at each step of a catch-up.
    class Observer {
    public:
        Observer(std::string name, Scope scope, std::function<void(Task)> executor, std::function<void()> callback,
                 std::function<void(CatchUpStep)> step = {});
        ~Observer();
        Observer(const Observer&) = delete;
        Observer& operator=(const Observer&) = delete;
        // Whether posts will be heard: the folder, or the folder it is to be made in, is watched.
        bool watching() const { return inotify_ >= 0; }

    private:
        void run(std::stop_token stop);
        // Watches the folder when it is there and may be trusted, else the folder above for it;
        // false when neither can be watched. With events (a catch-up), a post that came before
        // the new watch is delivered, and what was drained from the queue is appended to events,
        // to be handled next.
        bool watch(std::vector<char>* events);
        void notify();
        // Called when folder has just been watched, with whether the look before the watch found a
        // post: a post that has no event of its own is delivered here.
        void catchUp(int folder, bool postedBefore, std::vector<char>& events);
        void readQueued(std::vector<char>& events, bool all);

        // Whether a post has left the notification's file in folder.
        bool posted(int folder) const;

        std::string name_;
        std::function<void(Task)> executor_;
        std::shared_ptr<std::function<void()>> callback_;
        std::function<void(CatchUpStep)> step_;
        FileDescriptor parent_;  // the run folder the notification folder is in, as checked
        int inotify_ = -1;
        int folderWatch_ = -1;  // the folder's watch; -1 while it does not exist
        int parentWatch_ = -1;  // the watch on the folder above, while the folder is awaited
        int wake_ = -1;         // eventfd that ends the watch thread
        std::jthread thread_;
    };
};

}  // namespace kl
