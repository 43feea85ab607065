// NotifyBus: notifications between processes. Posting rewrites a file named after the notification
// in a run folder (the system's, which only root posts to and every user watches, or this
// session's); observers watch that folder with inotify on a thread of their own and get the call on
// the executor they chose. A post carries a short payload; observers that want it read it from the
// file.
//
// No folder of ours is writable by others: the system folder is root's (0755), made by the first
// post (the daemon's at its start); a session folder is its user's (0700). An observer that starts
// before its folder exists (a user's program before the daemon's first start) watches the folder
// above for it, and then hears every later post. Each post is delivered once; the posts made while
// the folder was not watched (before it was found, or after it went and came back) are heard as one.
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

    // Watches for posts of one notification until destroyed. The callback runs on executor (the
    // main loop's post, a serial queue's async, ...) once per post that the watch saw.
    class Observer {
    public:
        Observer(std::string name, Scope scope, std::function<void(Task)> executor, std::function<void()> callback);
        ~Observer();
        Observer(const Observer&) = delete;
        Observer& operator=(const Observer&) = delete;
        // Whether posts will be heard: the folder, or the folder it is to be made in, is watched.
        bool watching() const { return inotify_ >= 0; }

    private:
        void run(std::stop_token stop);
        // Watches the folder when it exists; true when it is watched now.
        bool watchFolder();
        void notify();
        // Called when the folder has just been watched, with whether the look before the watch
        // found a post: a post that has no event of its own is delivered here. What it drains
        // from the queue is appended to events, to be handled next.
        void catchUp(bool postedBefore, std::vector<char>& events);
        void readQueued(std::vector<char>& events, bool all);

        // Whether a post has left the notification's file.
        bool posted() const;

        std::string name_;
        std::filesystem::path folder_;
        std::function<void(Task)> executor_;
        std::shared_ptr<std::function<void()>> callback_;
        int inotify_ = -1;
        int folderWatch_ = -1;  // the folder's watch; -1 while it does not exist
        int parentWatch_ = -1;  // the watch on the folder above, while the folder is awaited
        int wake_ = -1;         // eventfd that ends the watch thread
        std::jthread thread_;
    };
};

}  // namespace kl
