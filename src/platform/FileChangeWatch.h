// FileChangeWatch: a cheap test of whether some files may have changed since it last said so, for
// a value read from them that is asked for far more often than they change. inotify watches their
// folders (a file replaced whole by a rename would leave a watch on the file itself on the old
// one). The kernel queues a change's event before the call that made the change returns, so a test
// made after a change always sees it: a value read again whenever the test says so is never older
// than the files.
//
// A folder that does not exist (yet) is waited for by a watch on the nearest folder above it that
// does. The folders themselves are taken to stay where they are (they are root's): a folder moved
// away is watched again at its path. Not thread-safe: the caller locks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kl {

class FileChangeWatch {
public:
    explicit FileChangeWatch(std::vector<std::filesystem::path> files);
    ~FileChangeWatch();
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;

    // true the first time, and whenever one of the files (or its folder) may have changed since
    // the last call: one non-blocking read when nothing did.
    bool changed();

private:
    struct Folder {
        std::filesystem::path path;
        std::vector<std::string> names;  // the watched files in it
        int watch = -1;
        // While the folder is missing: the name, in the watched folder above it, that leads to it.
        std::string awaited;
    };
    // Watches every folder not yet watched (or a folder above one that is missing); false when
    // one cannot be watched at all.
    bool watchFolders();
    void forget(Folder& folder);

    int inotify_ = -1;
    std::vector<Folder> folders_;
    bool first_ = true;
};

}  // namespace kl
